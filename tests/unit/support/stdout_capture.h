// Captures what the library writes to standard output, so tests compare
// its exact lines.
#pragma once

#include <string>
#include <vector>

namespace support {

class StdoutCapture {
public:
    StdoutCapture();  // starts capturing
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Everything written so far (capture goes on).
    std::string text();
    // The same, split at each newline; a last unterminated piece counts too.
    std::vector<std::string> lines();
    // Stops capturing and restores the real standard output.
    void stop();

private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
};

// Lines of `lines` that contain `needle`.
std::vector<std::string> grep(const std::vector<std::string> &lines, const std::string &needle);

}  // namespace support
