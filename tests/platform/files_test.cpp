#include "platform/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/paths.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string BigText() {
  std::string s;
  for (int i = 0; s.size() < 300000; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(Files, AtomicWriteCreatesAndReplaces) {
  TempFolder tmp;
  std::string path = tmp.Join("settings.json");
  ASSERT_FALSE(WriteFileAtomic(path, "{\"a\": 1}"));
  EXPECT_EQ(ReadFile(path).value_or("?"), "{\"a\": 1}");

  std::string big = BigText();  // several read chunks
  ASSERT_FALSE(WriteFileAtomic(path, big));
  EXPECT_EQ(ReadFile(path).value_or("?"), big);
  EXPECT_EQ(FileSize(path).value_or(0), big.size());

  ASSERT_FALSE(WriteFileAtomic(path, ""));
  EXPECT_EQ(ReadFile(path).value_or("?"), "");
  EXPECT_FALSE(FileExists(path + ".tmp"));
}

TEST(Files, AtomicWriteReplacesStaleTempFile) {
  TempFolder tmp;
  std::string path = tmp.Join("a.json");
  ASSERT_FALSE(WriteFileAtomic(path + ".tmp", "left over from a crash, longer than the new data"));
  ASSERT_FALSE(WriteFileAtomic(path, "new"));
  EXPECT_EQ(ReadFile(path).value_or("?"), "new");
  EXPECT_FALSE(FileExists(path + ".tmp"));
}

// Every failure leaves the old content and no temp file of ours behind.
TEST(Files, AtomicWriteFailuresLeaveTargetIntact) {
  struct Case {
    const char* name;
    std::function<std::string(const TempFolder&)> setUp;  // returns the target
    bool hasOld;
  } cases[] = {
      {"missing folder",
       [](const TempFolder& t) { return JoinPath(t.Join("missing"), "a.json"); },
       false},
      {"temp path is a folder",
       [](const TempFolder& t) {
         EXPECT_FALSE(WriteFileAtomic(t.Join("a.json"), "old"));
         EXPECT_FALSE(MkdirAllOwnerOnly(JoinPath(t.Join("a.json.tmp"), "inside")));
         return t.Join("a.json");
       },
       true},
      {"target is a folder (rename fails)",
       [](const TempFolder& t) {
         EXPECT_FALSE(MkdirAllOwnerOnly(JoinPath(t.Join("a.json"), "inside")));
         return t.Join("a.json");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    std::string path = c.setUp(tmp);
    Error err = WriteFileAtomic(path, "new");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(path), std::string::npos) << err.Text();
    if (c.hasOld) {
      EXPECT_EQ(ReadFile(path).value_or("?"), "old");
    }
    // The temp file is gone, or is still the folder that blocked it.
    fs::path t = PathFromUTF8(path + ".tmp");
    EXPECT_TRUE(!fs::exists(t) || fs::is_directory(t));
  }
}

// Two writers of one file at once, and a reader: every write succeeds and the
// reader only ever sees one whole version, never an empty or mixed file.
TEST(Files, ConcurrentAtomicWritesOfOneFile) {
  TempFolder tmp;
  const std::string path = tmp.Join("settings.json");
  const std::string versions[] = {std::string(20000, 'o'), std::string(30000, 'a'), std::string(40000, 'b')};
  ASSERT_FALSE(WriteFileAtomic(path, versions[0]));

  constexpr int kWrites = 60;
  std::atomic<int> writersLeft{2};
  std::atomic<int> failedWrites{0};
  auto writer = [&](const std::string& data) {
    for (int i = 0; i < kWrites; ++i) {
      if (WriteFileAtomic(path, data)) ++failedWrites;
    }
    --writersLeft;
  };
  std::vector<std::string> seenBad;
  std::thread reader([&] {
    while (writersLeft.load() > 0) {
      auto got = ReadFile(path);
      // A read may lose a race with a rename on some systems; what it reads
      // must still be a whole version.
      if (!got) continue;
      if (*got != versions[0] && *got != versions[1] && *got != versions[2] && seenBad.size() < 3) {
        seenBad.push_back(std::to_string(got->size()) + " bytes");
      }
      // Paced like a real reader: on Windows an open file cannot be replaced,
      // and a reader that never lets go would starve the writers.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread a(writer, versions[1]);
  std::thread b(writer, versions[2]);
  a.join();
  b.join();
  reader.join();
  EXPECT_EQ(failedWrites.load(), 0);
  EXPECT_TRUE(seenBad.empty()) << seenBad.front();
  std::string last = ReadFile(path).value_or("?");
  EXPECT_TRUE(last == versions[1] || last == versions[2]) << last.size();
  EXPECT_FALSE(FileExists(path + ".tmp"));
}

TEST(Files, NonASCIINames) {
  TempFolder tmp;
  std::string dir = tmp.Join("Папка пользователя");
  std::string path = JoinPath(dir, "настройки.json");
  ASSERT_FALSE(MkdirAllOwnerOnly(dir));
  ASSERT_FALSE(WriteFileAtomic(path, "данные"));
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(ReadFile(path).value_or("?"), "данные");
  EXPECT_EQ(FileSize(path).value_or(0), std::string("данные").size());

  // The name on disk, decoded by the library rather than by us.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(PathFromUTF8(dir)))) {
    std::u8string n = e.path().filename().u8string();
    names.emplace_back(n.begin(), n.end());
  }
  EXPECT_EQ(names, std::vector<std::string>{"настройки.json"});

  ASSERT_FALSE(RemoveFile(path));
  EXPECT_FALSE(FileExists(path));
}

TEST(Files, MkdirAll) {
  TempFolder tmp;
  std::string deep = JoinPath(JoinPath(tmp.Join("a"), "b"), "c");
  ASSERT_FALSE(MkdirAllOwnerOnly(deep + "/"));
  EXPECT_TRUE(fs::is_directory(PathFromUTF8(deep)));
  EXPECT_FALSE(MkdirAllOwnerOnly(deep));  // exists already

  ASSERT_FALSE(WriteFileAtomic(tmp.Join("file"), "x"));
  EXPECT_TRUE(MkdirAllOwnerOnly(tmp.Join("file")));
  EXPECT_TRUE(MkdirAllOwnerOnly(JoinPath(tmp.Join("file"), "sub")));
}

TEST(Files, MissingFiles) {
  TempFolder tmp;
  std::string missing = tmp.Join("missing.json");
  EXPECT_FALSE(FileExists(missing));
  EXPECT_FALSE(RemoveFile(missing));
  auto data = ReadFile(missing);
  ASSERT_FALSE(data.has_value());
  EXPECT_NE(data.error().Text().find(missing), std::string::npos) << data.error().Text();
  EXPECT_FALSE(FileSize(missing).has_value());
  EXPECT_TRUE(FileExists(tmp.Path()));
}

}  // namespace
}  // namespace quarlo::platform
