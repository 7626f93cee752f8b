// Counts the opens of one file, by any process, from the moment the watch is made (inotify): how a
// test proves that something never read a file it could have read.
#ifndef TEST_UTIL_FILE_OPENS_H_
#define TEST_UTIL_FILE_OPENS_H_

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace testutil {

class FileOpens {
 public:
  explicit FileOpens(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watch_ = fd_ >= 0 ? inotify_add_watch(fd_, path.c_str(), IN_OPEN) : -1;
  }
  ~FileOpens() {
    if (fd_ >= 0) close(fd_);
  }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  bool watching() const { return watch_ >= 0; }
  // Opens seen so far.
  int Count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & IN_OPEN) ++count_;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int watch_ = -1;
  int count_ = 0;
};

}  // namespace testutil

#endif  // TEST_UTIL_FILE_OPENS_H_
