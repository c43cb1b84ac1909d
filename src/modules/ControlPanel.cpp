// The "@panel" page: one button per command, a choice of answer format and a
// box that shows each answer.
#include <array>
#include <string_view>

#include "modules/CommandModule.h"

namespace Tarnwick::Modules {

namespace {

// The page is one line: these pieces joined by single blanks. The only line
// feed is the one inside the confirmation text.
constexpr std::array<std::string_view, 35> PanelPieces = {
    "<html>",
    "<head>",
    "<title>Tarnwick</title>",
    "<style> button { margin: 3px; width: 100px; } fieldset { float: left; } </style>",
    "<script>",
    "function ajax(cmd) {",
    "if (cmd == 'shutdown') { if (!confirm(`You're going to shutdown Tarnwick!\nAre you sure?'`)) return; }",
    "let format;",
    "switch (document.querySelector('input[name=format]:checked').value) { case 'xml': format = 'text/xml'; "
    "break; case 'json': format = 'application/json'; break; default: format = 'text/plain'; }",
    "let x = new XMLHttpRequest();",
    "x.open('get', `/@${cmd}`, true);",
    "x.setRequestHeader('Accept', format);",
    "x.onreadystatechange = function () { if (x.readyState === 4 && x.status === 200) { try { "
    "document.getElementById('result').value = x.responseText; } catch (e) { alert('Invalid response from "
    "server'); } } };",
    "x.send();",
    "}",
    "</script>",
    "</head>",
    "<body>",
    "<h3>CommandModule Control Panel</h3>",
    "<hr />",
    "<fieldset>",
    "<legend>Command</legend>",
    "<ul style='list-style: none; padding: 0px;'>",
    "<li><input type='radio' id='text' name='format' value='text' checked='checked' /><label "
    "for='text'>Text</label></li>",
    "<li><input type='radio' id='xml' name='format' value='xml' /><label for='xml'>XML</label></li>",
    "<li><input type='radio' id='json' name='format' value='json' /><label for='json'>JSON</label></li>",
    "{0}",
    "</ul>",
    "</fieldset>",
    "<fieldset>",
    "<legend>Result</legend>",
    "<textarea id='result' style='width: 400px; height: 400px;'></textarea>",
    "</fieldset>",
    "</body>",
    "</html>",
};

// Joins the pieces on the first call and returns the same string from then on. A function-local
// static is initialised once even when several threads arrive together, so the reference stays
// valid and the text never changes.
const std::string& PanelTemplate() {
    static const std::string text = [] {
        std::string out;
        for (auto piece : PanelPieces) {
            // The blank goes in front of every piece but the first, so the page neither starts nor
            // ends with one.
            if (!out.empty()) out += ' ';
            out += piece;
        }
        return out;
    }();
    return text;
}

}  // namespace

void CommandModule::ShowPanel(RequestContext& context) {
    std::string buttons;
    for (const auto& row : commands) {
        std::string_view name = row.first;
        // "@panel" becomes "panel", and the page's ajax() puts the "@" back when it requests
        // "/@panel". For an empty name or one made only of "@" the search gives npos; the min caps
        // that at the size, because remove_prefix beyond the end is undefined.
        name.remove_prefix(std::min(name.find_first_not_of('@'), name.size()));
        buttons += "<li><button onclick='ajax(`";
        buttons += name;
        buttons += "`);'>";
        buttons += name;
        buttons += "</button></li>";
    }

    const std::string& page = PanelTemplate();
    static constexpr std::string_view placeholder = "{0}";
    std::string text;
    text.reserve(page.size() + buttons.size());
    std::size_t from = 0;
    // Only the exact text "{0}" is replaced. The style and script are full of other braces, which
    // a formatting function would try to read as fields. The search resumes behind the placeholder
    // in the template, so inserted button text is never searched itself.
    for (std::size_t at; (at = page.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
        text.append(page, from, at - from);
        text += buttons;
    }
    // Copies what follows the last placeholder. Without a placeholder, from is still 0 and the
    // whole page goes out unchanged.
    text.append(page, from, std::string::npos);

    // Always the page itself, whatever the Accept header asks for.
    ResponseRawText(context, 200, text, "text/html");
}

}  // namespace Tarnwick::Modules
