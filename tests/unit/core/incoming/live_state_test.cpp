/*
 * These tests cover the live transfer checkpoint. read_live_state parses a MirrorState from JSON
 * in either an object form or a positional array form. serialize_live_state writes fixed
 * pretty-printed bytes that read back equal. live_state_path names each checkpoint by a hash of
 * origin, user and destination. load_live_state and persist_live_state read and write the file on
 * an async::Runtime. The helpers build states and documents, and the LiveStateFile fixture drives
 * the async calls to completion with block_on on a one-thread runtime.
 */
#include "core/incoming/live_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/platform/unique_fd.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::incoming {
namespace {

using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

MirrorState empty_state() {
  // These three fixed texts match the ones doc() writes around its packages value, so parsed
  // documents compare equal to this state.
  return MirrorState{.origin = "o", .user_id = "u", .destination = "/d", .packages = {}};
}

MirrorState with_packages(std::map<std::string, PackageReceipt> packages) {
  MirrorState state = empty_state();
  state.packages = std::move(packages);
  return state;
}

// The argument order matches the positional array form of a receipt: folder, received, active,
// closed.
PackageReceipt receipt(std::string folder, std::set<std::string> received,
                       std::optional<ActiveDownload> active, bool closed) {
  return PackageReceipt{.folder = std::move(folder),
                        .received = std::move(received),
                        .active = std::move(active),
                        .closed = closed};
}

// A document with the three fixed texts around a given `packages` value.
std::string doc(const std::string& packages) {
  return R"({"origin":"o","user_id":"u","destination":"/d","packages":)" + packages + "}";
}

TEST(ReadLiveState, ReadsBothFormsAndRefusesWhatTheRecordsDoNotAllow) {
  const MirrorState empty = empty_state();
  // received is a set, so inputs such as ["b","a"] or ["b","a","b","a"] all compare equal to this
  // state.
  const MirrorState photos = with_packages({{"t", receipt("F", {"a", "b"}, std::nullopt, true)}});
  // file_ids keeps order and repeats, so ["x","y","x"] must come back exactly as written.
  const MirrorState running = with_packages(
      {{"t",
        receipt("F", {}, ActiveDownload{.download_id = "d", .file_ids = {"x", "y", "x"}}, false)}});
  struct Case {
    const char* name;
    std::string document;
    std::optional<MirrorState> expected;  // none: refused
  };
  // A repeated transfer id inside packages is accepted and the later entry wins, but a repeated
  // key inside the top level, a receipt or an active record is refused. Unknown keys are skipped
  // at every level. In the array forms the lengths are exact: four for the top level, four for a
  // receipt (active may be null but not left out), and two for active.
  const Case cases[] = {
      {"object form", doc("{}"), empty},
      {"keys in any order, white space around every token",
       " \t\r\n{ \"packages\" : { } ,\n\"destination\":\"/d\",\t\"user_id\":\"u\",\r\n"
       "\"origin\":\"o\" }\n ",
       empty},
      {"top level as an array", R"(["o","u","/d",{}])", empty},
      {"receipt as an object",
       doc(R"({"t":{"folder":"F","received":["b","a"],"active":null,"closed":true}})"), photos},
      {"receipt as an array", doc(R"({"t":["F",["b","a"],null,true]})"), photos},
      {"receipt without active", doc(R"({"t":{"closed":true,"received":["a","b"],"folder":"F"}})"),
       photos},
      {"active as an object",
       doc(R"({"t":{"folder":"F","received":[],"active":{"file_ids":["x","y","x"],)"
           R"("download_id":"d"},"closed":false}})"),
       running},
      {"active as an array", doc(R"({"t":["F",[],["d",["x","y","x"]],false]})"), running},
      {"keys no record defines, at every level",
       R"({"v":2,"origin":"o","user_id":"u","destination":"/d","extra":{"a":[1,{"b":null}]},)"
       R"("packages":{"t":{"folder":"F","received":[],"note":"x","closed":false,)"
       R"("active":{"download_id":"d","file_ids":["x","y","x"],"more":[[]]}}}})",
       running},
      {"a repeated transfer id: the later entry wins",
       doc(R"({"t":["Old",["z"],null,false],"t":["F",["a","b"],null,true]})"), photos},
      {"repeats in received collapse", doc(R"({"t":["F",["b","a","b","a"],null,true]})"), photos},
      {"missing closed", doc(R"({"t":{"folder":"F","received":[],"active":null}})"), std::nullopt},
      {"missing received", doc(R"({"t":{"folder":"F","closed":true}})"), std::nullopt},
      {"missing folder", doc(R"({"t":{"received":[],"closed":true}})"), std::nullopt},
      {"missing download_id", doc(R"({"t":["F",[],{"file_ids":[]},false]})"), std::nullopt},
      {"missing file_ids", doc(R"({"t":["F",[],{"download_id":"d"},false]})"), std::nullopt},
      {"missing destination", R"({"origin":"o","user_id":"u","packages":{}})", std::nullopt},
      {"missing packages", R"({"origin":"o","user_id":"u","destination":"/d"})", std::nullopt},
      {"repeated top-level key",
       R"({"origin":"o","origin":"o","user_id":"u","destination":"/d",)"
       R"("packages":{}})",
       std::nullopt},
      {"repeated packages key", doc(R"({},"packages":{})"), std::nullopt},
      {"repeated receipt key",
       doc(R"({"t":{"folder":"F","received":[],"closed":true,"closed":true}})"), std::nullopt},
      {"repeated active key",
       doc(R"({"t":["F",[],{"download_id":"d","download_id":"d","file_ids":[]},false]})"),
       std::nullopt},
      {"receipt array without active", doc(R"({"t":["F",[],true]})"), std::nullopt},
      {"receipt array too long", doc(R"({"t":["F",[],null,true,1]})"), std::nullopt},
      {"active array too short", doc(R"({"t":["F",[],["d"],false]})"), std::nullopt},
      {"top-level array too short", R"(["o","u","/d"])", std::nullopt},
      {"top-level array too long", R"(["o","u","/d",{},{}])", std::nullopt},
      {"packages as an array", R"(["o","u","/d",[]])", std::nullopt},
      {"packages as an array in the object form", doc("[]"), std::nullopt},
      {"closed as a string", doc(R"({"t":["F",[],null,"true"]})"), std::nullopt},
      {"origin as a number", R"({"origin":1,"user_id":"u","destination":"/d","packages":{}})",
       std::nullopt},
      {"a number among received ids", doc(R"({"t":["F",["a",1],null,true]})"), std::nullopt},
      {"received as a string", doc(R"({"t":["F","a",null,true]})"), std::nullopt},
      {"file_ids null", doc(R"({"t":["F",[],["d",null],false]})"), std::nullopt},
      {"active as a string", doc(R"({"t":["F",[],"d",false]})"), std::nullopt},
      {"a receipt as null", doc(R"({"t":null})"), std::nullopt},
      {"something after the value", doc("{}") + " x", std::nullopt},
      {"a second value", doc("{}") + "{}", std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \n", std::nullopt},
      {"truncated", doc("{}").substr(0, 30), std::nullopt},
      {"top level null", "null", std::nullopt},
  };
  // Refused cases are checked only for kind Other, not for their text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_live_state(c.document);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, CoreError::Kind::Other);
    }
  }
}

// Empty containers are written inline as {} or [], while non-empty ones are spread over lines with
// two-space indents per level.
TEST(SerializeLiveState, WritesTheExactPrettyBytes) {
  EXPECT_EQ(serialize_live_state(empty_state()),
            "{\n"
            "  \"origin\": \"o\",\n"
            "  \"user_id\": \"u\",\n"
            "  \"destination\": \"/d\",\n"
            "  \"packages\": {}\n"
            "}");

  MirrorState state;
  state.origin = "http://127.0.0.1:8080";
  state.user_id = "user-\"1\"";
  state.destination = "/tmp/d\\x\n\x01\x1f\x7f caf\xC3\xA9";
  // Added out of order: the file holds them in byte order ("t10" before "t2", "B" before "a").
  state.packages["t3"] =
      receipt("E", {"x"}, ActiveDownload{.download_id = "d", .file_ids = {}}, false);
  state.packages["t2"] =
      receipt("Photos", {"b", "a", "B"},
              ActiveDownload{.download_id = "d-9", .file_ids = {"z", "a", "z"}}, false);
  // A receipt with no active download is written as "active": null.
  state.packages["t10"] = receipt("Docs_1", {}, std::nullopt, true);

  const std::string expected =
      "{\n"
      "  \"origin\": \"http://127.0.0.1:8080\",\n"
      "  \"user_id\": \"user-\\\"1\\\"\",\n"
      "  \"destination\": \"/tmp/d\\\\x\\n\\u0001\\u001f\x7f caf\xC3\xA9\",\n"
      "  \"packages\": {\n"
      "    \"t10\": {\n"
      "      \"folder\": \"Docs_1\",\n"
      "      \"received\": [],\n"
      "      \"active\": null,\n"
      "      \"closed\": true\n"
      "    },\n"
      "    \"t2\": {\n"
      "      \"folder\": \"Photos\",\n"
      "      \"received\": [\n"
      "        \"B\",\n"
      "        \"a\",\n"
      "        \"b\"\n"
      "      ],\n"
      "      \"active\": {\n"
      "        \"download_id\": \"d-9\",\n"
      "        \"file_ids\": [\n"
      "          \"z\",\n"
      "          \"a\",\n"
      "          \"z\"\n"
      "        ]\n"
      "      },\n"
      "      \"closed\": false\n"
      "    },\n"
      "    \"t3\": {\n"
      "      \"folder\": \"E\",\n"
      "      \"received\": [\n"
      "        \"x\"\n"
      "      ],\n"
      "      \"active\": {\n"
      "        \"download_id\": \"d\",\n"
      "        \"file_ids\": []\n"
      "      },\n"
      "      \"closed\": false\n"
      "    }\n"
      "  }\n"
      "}";
  const auto written = serialize_live_state(state);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_EQ(*written, expected);
  // The round trip shows that the escapes and ordering above lose nothing.
  EXPECT_EQ(read_live_state(*written), state);
}

TEST(SerializeLiveState, RefusesTextThatIsNotUtf8) {
  MirrorState state = empty_state();
  // A lone 0xFF byte is not valid UTF-8, so serialization fails, and the error text starts with
  // the label checked below.
  state.packages["t"] = receipt("F", {"\xFF"}, std::nullopt, false);
  const auto written = serialize_live_state(state);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, CoreError::Kind::Other);
  EXPECT_TRUE(written.error().text.starts_with("serialize live transfer state: "))
      << written.error().text;
}

TEST(LiveStatePath, HashesOriginUserAndDestinationSeparatedByLineFeeds) {
  // Expected names computed apart with Python's hashlib.
  EXPECT_EQ(
      live_state_path("/cfg/incoming", "https://tovrel.example", "user-1", "/home/u/Downloads"),
      std::filesystem::path(
          "/cfg/incoming/a5c1777a0899f12dd17db81f6e9cea091b2f3dedd339aab71b7103dcf9e2aa14.json"));
  // The second case puts non-ASCII bytes in the destination, so the hashed input is not plain
  // ASCII.
  EXPECT_EQ(live_state_path("f", "http://127.0.0.1:9", "u", "/tmp/caf\xC3\xA9 \xEF\xBF\xBD"),
            std::filesystem::path(
                "f/70c7208033232fae414068a8ed85e216c309eaf20a756e8e9275cd63b97f44bd.json"));
  // Another account or folder: another file; the separators keep the parts apart.
  const auto base = live_state_path("f", "o", "u", "/d");
  EXPECT_NE(live_state_path("f", "o", "v", "/d"), base);
  EXPECT_NE(live_state_path("f", "o", "u", "/e"), base);
  // The base input is "o\nu\n/d", and this one is "o\nu\n\n/d": one more line feed, so the hashes
  // differ even though a line feed sits inside the origin.
  EXPECT_NE(live_state_path("f", "o\nu", "", "/d"), base);
}

TEST(LiveStateFolder, IsIncomingInTheConfigurationDirectoryCreatedPrivate) {
  TempDir dir;
  const config::AuthStore store(dir / "cfg", "svc", false);
  const auto folder = live_state_folder(store);
  // The folder is "incoming" under the store's configuration directory.
  EXPECT_EQ(folder, dir / "cfg" / "incoming");
  async::Runtime rt(1);
  ASSERT_TRUE(rt.block_on(create_live_state_folder(folder)).has_value());
  // The folder is created with mode 0700; calling again on an existing folder succeeds, and a path
  // under a regular file fails.
  EXPECT_EQ(file_mode(folder), 0700u);
  // Already there: still fine.
  EXPECT_TRUE(rt.block_on(create_live_state_folder(folder)).has_value());
  write_file(dir / "file", "x");
  EXPECT_FALSE(rt.block_on(create_live_state_folder(dir / "file" / "incoming")).has_value());
}

// dir_ is declared before path_ because members are initialised in declaration order and path_ is
// built from dir_.
class LiveStateFile : public ::testing::Test {
 protected:
  Result<std::optional<MirrorState>> load(const std::filesystem::path& path) {
    return rt_.block_on(load_live_state(path));
  }
  // The loaded state of a file that must load.
  std::optional<MirrorState> loaded(const std::filesystem::path& path) {
    auto state = load(path);
    EXPECT_TRUE(state.has_value()) << state.error().text;
    // A failed load is flagged by the EXPECT above and then reads as no state, so a comparison
    // with a saved state also fails.
    return state ? *state : std::nullopt;
  }
  VoidResult persist(const std::filesystem::path& path, const MirrorState& state) {
    return rt_.block_on(persist_live_state(path, state));
  }

  TempDir dir_;
  async::Runtime rt_{1};
  std::filesystem::path path_ = dir_ / "state.json";
};

TEST_F(LiveStateFile, SavesWholeFilesThatLoadBack) {
  // With no file yet, loading gives an empty state, not an error, and creates nothing.
  EXPECT_EQ(loaded(path_), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path_));

  MirrorState state = with_packages({{"t", receipt("F", {"a"}, std::nullopt, false)}});
  ASSERT_TRUE(persist(path_, state).has_value());
  EXPECT_EQ(file_mode(path_), 0600u);
  // The file holds exactly the serializer's bytes.
  EXPECT_EQ(read_file(path_), serialize_live_state(state));
  EXPECT_EQ(loaded(path_), state);

  state.packages["t"].closed = true;
  ASSERT_TRUE(persist(path_, state).has_value());
  EXPECT_EQ(loaded(path_), state);
  // Only the checkpoint itself is left: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(LiveStateFile, ASaveThatFailsIsWordedWithItsLabel) {
  // The parent folder is missing, so the write fails with kind Io, and the error text starts with
  // the label checked below.
  const auto saved = persist(dir_ / "missing" / "state.json", empty_state());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, CoreError::Kind::Io);
  EXPECT_TRUE(saved.error().text.starts_with("persist live transfer state: "))
      << saved.error().text;
}

// Temporary names follow ".<checkpoint name>.<id>.tmp". Loading deletes the leftovers of this
// checkpoint only. It keeps a temporary file that someone still holds locked, and one that belongs
// to another checkpoint.
TEST_F(LiveStateFile, LoadingRemovesTheTemporaryFilesOfKilledSavesOfThisCheckpointOnly) {
  const std::string killed = ".state.json.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp";
  const std::string running = ".state.json.7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e.tmp";
  const std::string other = ".other.json.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp";
  for (const auto& name : {killed, running, other}) {
    write_file(dir_ / name, "{\n  \"origin\"");
  }
  platform::UniqueFd held(::open((dir_ / running).c_str(), O_RDONLY | O_CLOEXEC));
  // This exclusive flock stands for a save still in progress; the test expects loading to leave
  // that file alone.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const MirrorState state = with_packages({{"t", receipt("F", {"a"}, std::nullopt, false)}});
  struct Case {
    const char* label;
    bool saved;
  };
  for (const Case c : {Case{"no checkpoint yet", false}, Case{"a saved checkpoint", true}}) {
    SCOPED_TRACE(c.label);
    // The previous round's load deleted this file, so it is written again each round.
    write_file(dir_ / killed, "{");
    if (c.saved) {
      ASSERT_TRUE(persist(path_, state).has_value());
    }
    EXPECT_EQ(loaded(path_), c.saved ? std::optional<MirrorState>(state) : std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / killed));
    EXPECT_TRUE(std::filesystem::exists(dir_ / running));
    EXPECT_TRUE(std::filesystem::exists(dir_ / other));
  }
}

TEST_F(LiveStateFile, DamagedContentIsReportedAndLeftAlone) {
  for (const std::string& content : std::vector<std::string>{
           "", "{", doc("{}").substr(0, 20), std::string("\xEF\xBB\xBF") + doc("{}")}) {
    write_file(path_, content);
    const auto loaded = load(path_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), CoreError::other("The saved incoming checkpoint is damaged."));
    EXPECT_EQ(read_file(path_), content);
  }
}

TEST_F(LiveStateFile, OnlyARegularFileIsReadAndAFifoNeverBlocks) {
  write_file(dir_ / "real.json", doc("{}"));
  // The checkpoint path is a symlink to a valid document, and it must still fail with kind Io
  // instead of being followed.
  ASSERT_EQ(::symlink((dir_ / "real.json").c_str(), path_.c_str()), 0);
  auto through_link = load(path_);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, CoreError::Kind::Io);

  const auto fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = load(fifo);
  ASSERT_FALSE(from_fifo.has_value());
  // A FIFO is refused with this exact text, and without hanging on the open.
  EXPECT_EQ(from_fifo.error(), CoreError::io("not a regular file"));

  std::filesystem::create_directory(dir_ / "folder.json");
  auto from_folder = load(dir_ / "folder.json");
  ASSERT_FALSE(from_folder.has_value());
  EXPECT_EQ(from_folder.error().kind, CoreError::Kind::Io);
}

}  // namespace
}  // namespace tovrel::incoming
