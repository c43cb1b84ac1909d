// The "@" commands and the control panel page, through the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "Simulator.h"

using namespace Testing;

namespace {

// Starts the simulator as a process for each test, sends it "@" requests and compares status,
// content type and body with exact text. A second check goes through the log: the answer line is
// written after the answer is sent, so tests wait for it before they read, count or delete log
// lines. CommandTable supplies the expected command list, and SortedJsonList makes listings
// comparable where folder order is open. Files a test needs are laid out before the start or
// written into the running simulator's folder. Since bodies are compared whole, a change of one
// space in an envelope shows up here.
HttpOptions Accept(const std::string& type) { return {.headers = {{"Accept", type}}}; }

// The list of a JSON list envelope, sorted, for answers in listing order.
std::vector<std::string> SortedJsonList(const std::string& body) {
    std::vector<std::string> items;
    // The pattern itself contains )" so the raw string needs its own "re" delimiter. It matches a
    // quoted JSON string, stepping over a backslash together with the character after it, so an
    // escaped quote does not end an item. Escapes stay undecoded in the result.
    std::regex item(R"re("((?:[^"\\]|\\.)*)")re");
    // First "[" to last "]": a bracket inside a name cannot cut the list short.
    auto open = body.find('[');
    auto close = body.rfind(']');
    // The body becomes the single item, so the failing comparison prints what the server really
    // sent.
    if (open == std::string::npos || close == std::string::npos) return {"<no list: " + body + ">"};
    std::string inner = body.substr(open + 1, close - open - 1);
    // The iterator points into `inner`, which must therefore be a named string that outlives the
    // loop. Group 1 leaves out the quotes: "a.b", "" gives a.b and an empty item, while an empty
    // list gives no items at all.
    for (std::sregex_iterator it(inner.begin(), inner.end(), item), end; it != end; ++it) items.push_back((*it)[1]);
    // Byte order, so expected lists must be written the same way: the empty name first, digits
    // before letters.
    std::sort(items.begin(), items.end());
    return items;
}

// Row order counts, because the expected bodies are built by walking this table. A new command
// needs a row here in its sorted place, and a button in the page text of the Panel test, which
// spells out the same ten names without the "@".
const std::vector<std::pair<std::string, std::string>> CommandTable = {
    {"@commands", "List all commands."},
    {"@keys", "List all key file."},
    {"@log.clear", "Delete all logs."},
    {"@log.list", "List all log files."},
    {"@log.size", "Display log size in bytes."},
    {"@modules", "List all loaded modules."},
    {"@panel", "Display a control panel for commands."},
    {"@reload", "Reload modules."},
    {"@shutdown", "Stop simulator."},
    {"@version", "Display simulator version."},
};

// Loads the command module alone, so a path it passes on finds no other taker and the 406 becomes
// visible.
const std::string CommandsOnly = "MODULES=command\n";

}  // namespace

// Grows the four expected bodies side by side, one table row at a time, then asks for each format
// under three spellings of the path. A bare "/@" must give the same list as "/@commands".
TEST(Commands, ListInEveryFormatInTableOrder) {
    std::string html = "<html><head><title>OK</title></head><body><h1>200 OK</h1><hr />";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>200</status><list>";
    std::string json = "{ \"status\": 200, \"list\": {";
    std::string text = "200 OK";
    for (std::size_t i = 0; i < CommandTable.size(); ++i) {
        const auto& [key, description] = CommandTable[i];
        html += "<p><strong>" + key + "</strong>: " + description + "</p>";
        xml += "<item key=\"" + key + "\">" + description + "</item>";
        // The comma goes before every entry but the first, which gives {"@commands":"List all
        // commands.", "@keys":"List all key file." and so on. Unlike the other lists, this one is
        // a JSON object, not an array.
        json += (i ? ", \"" : "\"") + key + "\":\"" + description + "\"";
        text += "\n" + key + " : " + description;
    }
    html += "</body></html>\n";
    xml += "</list></response>\n";
    json += "} }\n";
    text += "\n";

    Simulator sim;
    struct Case {
        std::string accept, contentType, body;
    };
    // The last two rows cover the fallback: an empty Accept value and a type with no envelope of
    // its own both get plain text.
    for (const auto& c : std::vector<Case>{{"text/html", "text/html", html},
                                           {"text/xml", "text/xml", xml},
                                           {"application/json", "application/json", json},
                                           {"", "text/plain", text},
                                           {"image/png", "text/plain", text}}) {
        for (std::string path : {"/@", "/@commands", "/@COMMANDS"}) {
            auto r = c.accept.empty() ? sim.Get(path, {.headers = {{"Accept", ""}}}) : sim.Get(path, Accept(c.accept));
            EXPECT_EQ(r.status, 200) << path << " " << c.accept;
            EXPECT_EQ(r.ContentType(), c.contentType) << path << " " << c.accept;
            EXPECT_EQ(r.body, c.body) << path << " " << c.accept;
        }
    }
    ASSERT_TRUE(sim.WaitForLog("/@ returns 200(OK)"));
    EXPECT_TRUE(sim.WaitForLog("CommandModule GET /@commands returns 200(OK)"));
}

TEST(Commands, KeyIsCaseFoldedButNeverTrimmed) {
    Simulator sim({.files = {{"simulator.key", CommandsOnly}}});
    std::string json = "{ \"status\": 200, \"message\": \"Tarnwick v1.2.1.423\" }\n";
    // The path is decoded before the key is looked up, so %40 counts as "@", and a doubled leading
    // slash is accepted.
    for (std::string path : {"/@version", "/@VERSION", "/@Version", "/%40version", "//@version"}) {
        auto r = sim.Get(path, Accept("application/json"));
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, json) << path;
    }
    EXPECT_EQ(sim.Get("/@version", Accept("text/plain")).body, "200 OK - Tarnwick v1.2.1.423\n");
    // Passed on: with no other module the server answers 406.
    for (std::string path : {"/@version/", "/@@version", "/@version%20", "/@nothing", "/version", "/x@version"}) {
        // Each path yields a different key: the slash, the second "@" and the decoded space remain
        // part of it, and in "/x@version" the "@" does not come first.
        EXPECT_EQ(sim.Get(path).status, 406) << path;
    }
}

TEST(Commands, AnyMethodRunsTheCommand) {
    Simulator sim;
    for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "delete"}) {
        // Written anew in every round. Without it the file would be gone after the first method,
        // and the check below would pass for the others even if their command did nothing.
        sim.Files().Write(".log/2001-01-01.log", "old");
        auto r = sim.Request(method, "/@log.clear", {.body = std::string("x")});
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, "200 OK - Cleared\n") << method;
        EXPECT_FALSE(sim.Files().Exists(".log/2001-01-01.log")) << method;
    }
}

TEST(Commands, KeysListsKeyFilesOnly) {
    Simulator empty;
    auto none = empty.Get("/@keys", Accept("application/json"));
    EXPECT_EQ(none.status, 200);
    // No key file at all is a success with an empty array. It also shows that a Simulator started
    // without files has no key file in its folder.
    EXPECT_EQ(none.body, "{ \"status\": 200, \"list\": [] }\n");

    // Of these eight, four are listed. Only the last extension is cut, so a.b.key gives a.b and
    // .key gives an empty name. JSON.KEY fails because the extension is matched by case, rest.keys
    // has another extension, and the last two lie in sub folders, which are not entered.
    Simulator sim({.files = {{"json.key", ""},
                             {"simulator.key", ""},
                             {".key", ""},
                             {"a.b.key", ""},
                             {"JSON.KEY", ""},
                             {"rest.keys", ""},
                             {"folder.key/inner.key", ""},
                             {"sub/deep.key", ""}}});
    auto r = sim.Get("/@keys", Accept("application/json"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(SortedJsonList(r.body), (std::vector<std::string>{"", "a.b", "json", "simulator"})) << r.body;
}

// File names are bytes: one that is no UTF-8 is listed as text, and the byte
// that breaks a sequence never takes a following "<" or quote past the encoding.
TEST(Commands, ListsShowNamesThatAreNoUtf8AsText) {
    // E9 and E0 each open a three-byte sequence that never completes. After E0 come "<" and "s": a
    // decoder that skipped the announced length would swallow them, and the markup character would
    // escape its encoding.
    Simulator sim({.files = {{"caf\xE9.key", ""}, {"x\xE0<s\".key", ""}, {".log/\xFF\xFE.log", ""}}});
    const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string path, accept, item;  // the item as the envelope writes it
    };
    for (const auto& c : std::vector<Case>{
             {"/@keys", "application/json", "\"caf" + bad + "\""},
             {"/@keys", "application/json", "\"x" + bad + "\\u003cs\\\"\""},
             {"/@keys", "text/xml", "<item>x" + bad + "&lt;s&quot;</item>"},
             {"/@keys", "text/html", "<p>x" + bad + "&lt;s&quot;</p>"},
             {"/@keys", "text/plain", "\nx" + bad + "<s\"\n"},
             {"/@log.list", "application/json", "\"" + bad + bad + "\""},
         }) {
        auto r = sim.Get(c.path, Accept(c.accept));
        EXPECT_EQ(r.status, 200);
        // A search, not a whole comparison: the other names are in the same list in no fixed
        // order, and the log list also holds the day's own file.
        EXPECT_NE(r.body.find(c.item), std::string::npos) << c.item << "\n" << r.body;
    }
}

TEST(Commands, LogListAndClearTakeFilesDirectlyInLogFolder) {
    Simulator sim({.files = {{".log/2020-01-02.log", "older day\n"},
                             {".log/notes", "no extension"},
                             {".log/.hidden", "dot file"},
                             {".log/sub/inner.log", "kept"}}});
    auto list = sim.Get("/@log.list", Accept("application/json"));
    EXPECT_EQ(list.status, 200);
    // The day's file is already there when the list is made, since the request line is logged
    // before the command runs.
    std::string today = std::filesystem::path(sim.LogPath()).stem();
    // ".hidden" appears as an empty name: everything from the last dot on is cut, even when that
    // dot comes first. "notes" has no dot and stays whole, and sub/inner.log is missing because
    // sub folders are not entered.
    EXPECT_EQ(SortedJsonList(list.body), (std::vector<std::string>{"", "2020-01-02", today, "notes"})) << list.body;

    // The answer line follows the answer: let it land before clearing.
    ASSERT_TRUE(sim.WaitForLog("/@log.list returns 200(OK)"));
    auto clear = sim.Get("/@log.clear");
    EXPECT_EQ(clear.status, 200);
    EXPECT_EQ(clear.body, "200 OK - Cleared\n");
    for (std::string gone : {".log/2020-01-02.log", ".log/notes", ".log/.hidden"}) {
        EXPECT_FALSE(sim.Files().Exists(gone)) << gone;
    }
    // Clearing deletes files directly in the folder and leaves sub folders with their content.
    EXPECT_EQ(sim.Files().Read(".log/sub/inner.log"), "kept");

    // The day's file starts again with the next line: the clear's own answer.
    ASSERT_TRUE(sim.WaitForLog("/@log.clear returns 200(OK), 16 chars of text/plain"));
    // Exactly one line: the request line of the clear went into the file that the clear then
    // deleted. The 16 chars it reports are "200 OK - Cleared" without the line feed that ends the
    // body.
    EXPECT_EQ(sim.LogLines().size(), 1u) << sim.Log();
    sim.Get("/@version");
    EXPECT_TRUE(sim.WaitForLog("/@version returns 200(OK)"));
    EXPECT_TRUE(sim.WaitForOutput("/@log.clear returns 200(OK)"));
}

TEST(Commands, MissingLogFolder) {
    Simulator sim;
    // Removed under the running simulator, after its start.
    std::filesystem::remove_all(sim.Dir() + "/.log");
    // Clearing nothing is still a success; listing and measuring fail.
    auto clear = sim.Get("/@log.clear");
    EXPECT_EQ(clear.status, 200);
    EXPECT_EQ(clear.body, "200 OK - Cleared\n");
    for (std::string path : {"/@log.list", "/@log.size"}) {
        auto r = sim.Get(path);
        EXPECT_EQ(r.status, 500) << path;
        // The message must name the folder, so that an operator can see what is missing.
        EXPECT_NE(r.body.find(".log"), std::string::npos) << r.body;
    }
    EXPECT_EQ(sim.Get("/@version").status, 200);
    // Looks at the console, because the folder that held the log file has been removed.
    EXPECT_TRUE(sim.WaitForOutput("/@version returns 200(OK)"));
}

TEST(Commands, LogSizeCountsSubFolders) {
    Simulator sim({.files = {{".log/a.txt", "0123456789"},
                             {".log/sub/deeper/b", "12345"},
                             {".log/.hidden/c", "123"},
                             {".log/empty/.keep", ""}}});
    auto r = sim.Get("/@log.size", Accept("application/json"));
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(sim.WaitForLog("/@log.size returns"));
    // At the time of measuring, the day's file held the request line alone.
    auto lines = sim.LogLines();
    ASSERT_FALSE(lines.empty());
    // The three files with content give 10 + 5 + 3 = 18, and .keep adds nothing. The request line
    // is added with 1 for its line feed, which LogLines strips: a line of 80 characters would make
    // 18 + 80 + 1 = 99. The answer line came later and does not count.
    std::size_t expected = 10 + 5 + 3 + lines[0].size() + 1;
    EXPECT_EQ(r.body, "{ \"status\": 200, \"message\": \"" + std::to_string(expected) + "\" }\n");
}

TEST(Commands, ModulesListsTheActiveModules) {
    Simulator full;
    auto r = full.Get("/@modules", Accept("text/plain"));
    EXPECT_EQ(r.status, 200);
    // Without a simulator.key all seven modules are active. The order is part of the check, so the
    // list is compared unsorted.
    EXPECT_EQ(r.body,
              "200 OK\nCommandModule\nProxyModule\nRestfulModule\nWebServiceModule\nJsonBase64UploadModule\n"
              "JsonFileModule\nPostFileModule\n");

    // The JSON module would answer "@modules" with 404, so it comes second here.
    Simulator some({.files = {{"simulator.key", "MODULES=command,json"}}});
    EXPECT_EQ(some.Get("/@modules", Accept("application/json")).body,
              "{ \"status\": 200, \"list\": [\"CommandModule\", \"JsonFileModule\"] }\n");
}

TEST(Commands, ReloadAnswersFirstAndRereadsKeyFiles) {
    Simulator sim;
    // A proxy prefix that leads back to this simulator's own version command.
    const std::string version = "Tarnwick v1.2.1.423";
    EXPECT_EQ(sim.Get("/ver").body.find(version), std::string::npos);
    // Can only be written now, because the port is not known before the simulator runs.
    sim.Files().Write("proxy.key", "ver=http://127.0.0.1:" + std::to_string(sim.Port()) + "/@version\n");
    EXPECT_EQ(sim.Get("/ver").body.find(version), std::string::npos);  // read once, at creation

    auto reload = sim.Get("/@reload");
    EXPECT_EQ(reload.status, 200);
    EXPECT_EQ(reload.body, "200 OK - Reloading Configs ...\n");
    // The answer goes out before the new modules are in place: poll for them.
    HttpResponse proxied;
    // Up to 200 tries with 25 ms between them, about five seconds plus the requests. The last
    // answer stays in `proxied`, so a reload that never takes effect fails in the checks below and
    // prints that answer.
    for (int i = 0; i < 200; ++i) {
        proxied = sim.Get("/ver");
        if (proxied.body.find(version) != std::string::npos) break;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(proxied.status, 200);
    EXPECT_NE(proxied.body.find(version), std::string::npos) << proxied.body;

    // Reloading an unchanged list answers the same, and the commands go on.
    EXPECT_EQ(sim.Get("/@RELOAD").body, "200 OK - Reloading Configs ...\n");
    EXPECT_EQ(sim.Get("/@modules", Accept("application/json")).body,
              "{ \"status\": 200, \"list\": [\"CommandModule\", \"ProxyModule\", \"RestfulModule\", "
              "\"WebServiceModule\", \"JsonBase64UploadModule\", \"JsonFileModule\", \"PostFileModule\"] }\n");
    // The proxy prefix must survive the second reload too.
    EXPECT_NE(sim.Get("/ver").body.find(version), std::string::npos);
}

TEST(Commands, ShutdownAnswersThenExitsWithZero) {
    Simulator sim;
    // Taken before the request, so the 500 ms checked below include the whole delay between
    // command and exit.
    auto start = std::chrono::steady_clock::now();
    auto r = sim.Get("/@shutdown", Accept("application/json"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{ \"status\": 200, \"message\": \"Shutting Down ...\" }\n");
    // A second one inside the delay is answered too, unless the first exit won.
    auto again = sim.Get("/@shutdown");
    // Status 0 stands for no answer: the process was already gone, which is allowed here.
    if (again.status != 0) {
        EXPECT_EQ(again.body, "200 OK - Shutting Down ...\n");
    }
    EXPECT_EQ(sim.WaitExit(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    // 49 is the length of the JSON body without its final line feed.
    EXPECT_NE(sim.Output().find("/@shutdown returns 200(OK), 49 chars of application/json"), std::string::npos)
        << sim.Output();
}

TEST(Panel, ExactPageAsHtmlWhateverTheAcceptHeader) {
    // The literals are joined without anything between them, so a space at the end of a piece
    // belongs to the page. The \n in the shutdown question is a real line feed inside a JavaScript
    // template string. The buttons pass names without "@", which the script adds when it builds
    // the address.
    const std::string page =
        "<html> <head> <title>Tarnwick</title> <style> button { margin: 3px; width: 100px; } fieldset { float: "
        "left; } </style> <script> function ajax(cmd) { if (cmd == 'shutdown') { if (!confirm(`You're going to "
        "shutdown Tarnwick!\nAre you sure?'`)) return; } let format; switch "
        "(document.querySelector('input[name=format]:checked').value) { case 'xml': format = 'text/xml'; break; "
        "case 'json': format = 'application/json'; break; default: format = 'text/plain'; } let x = new "
        "XMLHttpRequest(); x.open('get', `/@${cmd}`, true); x.setRequestHeader('Accept', format); "
        "x.onreadystatechange = function () { if (x.readyState === 4 && x.status === 200) { try { "
        "document.getElementById('result').value = x.responseText; } catch (e) { alert('Invalid response from "
        "server'); } } }; x.send(); } </script> </head> <body> <h3>CommandModule Control Panel</h3> <hr /> "
        "<fieldset> <legend>Command</legend> <ul style='list-style: none; padding: 0px;'> <li><input "
        "type='radio' id='text' name='format' value='text' checked='checked' /><label for='text'>Text</label></li> "
        "<li><input type='radio' id='xml' name='format' value='xml' /><label for='xml'>XML</label></li> "
        "<li><input type='radio' id='json' name='format' value='json' /><label for='json'>JSON</label></li> "
        "<li><button onclick='ajax(`commands`);'>commands</button></li>"
        "<li><button onclick='ajax(`keys`);'>keys</button></li>"
        "<li><button onclick='ajax(`log.clear`);'>log.clear</button></li>"
        "<li><button onclick='ajax(`log.list`);'>log.list</button></li>"
        "<li><button onclick='ajax(`log.size`);'>log.size</button></li>"
        "<li><button onclick='ajax(`modules`);'>modules</button></li>"
        "<li><button onclick='ajax(`panel`);'>panel</button></li>"
        "<li><button onclick='ajax(`reload`);'>reload</button></li>"
        "<li><button onclick='ajax(`shutdown`);'>shutdown</button></li>"
        "<li><button onclick='ajax(`version`);'>version</button></li>"
        " </ul> </fieldset> <fieldset> <legend>Result</legend> <textarea id='result' style='width: 400px; "
        "height: 400px;'></textarea> </fieldset> </body> </html>";

    Simulator sim;
    for (std::string accept : {"text/html", "application/json", "text/xml"}) {
        // POST, a capital letter and a JSON body at once: none of them may change the page.
        auto r = sim.Request("POST", "/@Panel", {.headers = {{"Accept", accept}}, .body = std::string("{}")});
        EXPECT_EQ(r.status, 200) << accept;
        EXPECT_EQ(r.ContentType(), "text/html") << accept;
        EXPECT_EQ(r.body, page + "\n") << accept;
    }
    // The log keeps the path as the client spelled it, and its count leaves out the line feed
    // added after the page.
    EXPECT_TRUE(sim.WaitForLog("CommandModule POST /@Panel returns 200(OK), " + std::to_string(page.size()) +
                               " chars of text/html"));
}
