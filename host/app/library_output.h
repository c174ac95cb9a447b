// LibraryOutput: catches what libalsa-usb writes to standard output.
//
// The library prints with stdio to the process's stdout.  This class points
// file descriptor 1 at a pipe, keeps the real standard output for the
// Console, makes stdout line-buffered (so each library line leaves at once)
// and runs a thread that reads the pipe, notes each line in LibraryEvents
// and hands it to the Console.  The thread always drains the pipe, so a
// pump that prints never blocks on a full pipe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/console.h"
#include "app/library_lines.h"

namespace alsa_usb_host {

class LibraryOutput {
public:
    // Sets up the pipe and the thread.  `console` must outlive the object.
    // Returns nullptr and a reason when a system call fails.
    static std::unique_ptr<LibraryOutput> start(Console &console, std::string &error);
    ~LibraryOutput();  // flushes, puts the real standard output back, joins
    LibraryOutput(const LibraryOutput &) = delete;
    LibraryOutput &operator=(const LibraryOutput &) = delete;

    // Returns once every line printed before the call has been noted.
    void sync();
    const LibraryEvents &events() const { return events_; }

private:
    LibraryOutput(Console &console, int read_fd, int saved_stdout);
    void reader();

    Console &console_;
    int read_fd_;
    int saved_stdout_;
    LibraryEvents events_;
    std::mutex mutex_;
    std::condition_variable synced_;
    unsigned long syncs_sent_ = 0;  // guarded by mutex_
    unsigned long syncs_seen_ = 0;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace alsa_usb_host
