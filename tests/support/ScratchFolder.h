#pragma once
// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes. Entered, it is also the working directory until
// then, and the previous one comes back.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace Testing {

class ScratchFolder {
public:
    enum class Mode { Stay, Enter };

    explicit ScratchFolder(Mode mode = Mode::Stay) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        if (mode == Mode::Enter) {
            previous_ = std::filesystem::current_path();
            std::filesystem::current_path(path_);
        }
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return std::filesystem::path(path_) / relative; }

    // Writes the bytes to a file (its folders created) relative to the folder
    // and returns the file's path.
    std::string Write(std::string_view relative, std::string_view bytes) const {
        auto path = *this / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
        return path.string();
    }
    // The file's bytes; empty when there is none.
    std::string Read(std::string_view relative) const {
        std::ifstream in(*this / relative, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    bool Exists(std::string_view relative) const { return std::filesystem::exists(*this / relative); }

private:
    std::string path_;
    std::filesystem::path previous_;
};

}  // namespace Testing
