#pragma once
// A private folder under the system temp folder, removed with everything in
// it when the object goes. Tests run in parallel, so every test makes its own.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mb_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mb-test") {
    // A fresh random name, created exclusively (create_directory is false
    // when it stood there already), as mkdtemp does, on every platform.
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = prefix + "-" + std::to_string(random()) + std::to_string(random() % 1000);
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec) && !ec) {
        path_ = base / name;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        return;
      }
    }
    throw std::runtime_error("cannot make a temporary folder under " + base.string());
  }
  ~TempDir() {
    if (keep_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Leave the folder behind (to look at it after a failure).
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// The whole content of a file; throws when it cannot be read. Paths are UTF-8.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace mb_test
