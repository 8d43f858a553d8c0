// App list, app actions and uploads on the wire, against the fake Vantle.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "digest.hpp"
#include "fake_vantle.hpp"
#include "temp_dir.hpp"
#include "vantle/apps.hpp"
#include "wire_support.hpp"

namespace quorvel::vantle {
namespace {

using testing::FakeVantle;
using testing::FakeVantleApp;
using wire_test::api_for;
using wire_test::run;

using testing::sha256_hex;

using testing::TempDir;

// The second app is sent without package, version or running state, so the list must cope with an
// entry that has little more than an id, a name and a kind.
TEST(VantleApps, ListsWithTheToken) {
  FakeVantle fake;
  fake.set_apps({FakeVantleApp{"01HZX3", "Game", "com.example.game", "apk", "1.2", 12, true},
                 FakeVantleApp{"web-1", "Web", std::nullopt, "web", std::nullopt, std::nullopt,
                               std::nullopt}});
  const auto list = run(list_vantle_apps(api_for(fake), "test-token"));
  ASSERT_TRUE(list.has_value()) << fmt_vantle_api_error(list.error());
  EXPECT_TRUE(list->readable);
  ASSERT_EQ(list->apps.size(), 2u);
  EXPECT_EQ(list->apps[0].id, "01HZX3");
  EXPECT_EQ(list->apps[0].package, "com.example.game");
  EXPECT_EQ(list->apps[0].versionCode, 12);
  EXPECT_EQ(list->apps[0].running, true);
  EXPECT_FALSE(is_apk_app(list->apps[1]));

  const auto request = fake.last_request("GET", "/v1/apps");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header("Authorization"), "Bearer test-token");
}

// The Vantle's code unauthorized becomes the separate code vantle_unauthorized, so callers can ask
// for a new pairing. Its own words, "token revoked", stay apart from our sentence in the error,
// and fmt_vantle_said joins the two for display.
TEST(VantleApps, UnauthorizedKeepsTheVantlesWords) {
  FakeVantle fake;
  const auto list = run(list_vantle_apps(api_for(fake), "revoked-token"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind, VantleError::Kind::Refused);
  EXPECT_EQ(list.error().code, "unauthorized");
  const auto core = vantle_error_code(list.error());
  EXPECT_EQ(core, (core::CoreError{"vantle_unauthorized",
                                   "The Vantle no longer accepts this computer. Pair again.",
                                   "token revoked", 401}));
  EXPECT_EQ(core::fmt_vantle_said(core),
            "The Vantle no longer accepts this computer. Pair again. \u2014 the Vantle said: "
            "token revoked");
}

TEST(VantleApps, ActionsOnTheWire) {
  FakeVantle fake;
  const auto api = api_for(fake);

  ASSERT_TRUE(run(vantle_app_action("POST", api, "test-token", "01HZX3", "launch")));
  const auto launch = fake.last_request("POST", "/v1/apps/01HZX3/launch");
  ASSERT_TRUE(launch);
  // A POST without a body still has to say so: some servers wait for a length or refuse a POST
  // that gives none.
  EXPECT_EQ(launch->header("Content-Length"), "0");
  EXPECT_TRUE(launch->body.empty());
  EXPECT_EQ(launch->body_size, 0u);
  EXPECT_EQ(launch->header("Authorization"), "Bearer test-token");

  ASSERT_TRUE(run(vantle_app_action("DELETE", api, "test-token", "01HZX3", std::nullopt)));
  const auto remove = fake.last_request("DELETE", "/v1/apps/01HZX3");
  ASSERT_TRUE(remove);
  // The DELETE has no body, so it carries neither of the headers that would announce one.
  EXPECT_FALSE(remove->has_header("Content-Length"));
  EXPECT_FALSE(remove->has_header("Transfer-Encoding"));
  EXPECT_EQ(remove->header("Authorization"), "Bearer test-token");

  ASSERT_TRUE(run(vantle_app_action("POST", api, "test-token", "my game", "stop")));
  EXPECT_TRUE(fake.last_request("POST", "/v1/apps/my%20game/stop"));

  // ".." must reach the Vantle as a segment, not as a step up.
  ASSERT_TRUE(run(vantle_app_action("DELETE", api, "test-token", "..", std::nullopt)));
  // HTTP clients commonly resolve dot segments before sending. Left plain, "/v1/apps/.." would
  // turn into "/v1/", and the DELETE would go to another resource.
  const auto dots = fake.last_request("DELETE", "/v1/apps/%2E%2E");
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->target, "/v1/apps/%2E%2E");

  // Forgets the requests made above, so that the zero count below speaks for the blank id alone.
  fake.clear_records();
  // The blank id is caught while the path is built, so the error is invalid_args and nothing
  // reaches the Vantle.
  const auto blank = run(vantle_app_action("POST", api, "test-token", "   ", "launch"));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), VantleError::invalid("The Vantle app id is missing."));
  EXPECT_EQ(vantle_error_code(blank.error()),
            core::coded_error("invalid_args", "The Vantle app id is missing."));
  EXPECT_EQ(fake.request_count(), 0u);
}

// The answer has both an error and a message; the message, "installing", is what is kept as the
// Vantle's words. The code busy gets no code of its own and comes out as vantle_refused.
TEST(VantleApps, RefusedActionKeepsStatusAndWords) {
  FakeVantle fake;
  fake.script("POST", "/v1/apps/x/launch",
              testing::ScriptedAnswer::respond(409, R"({"error":"busy","message":"installing"})"));
  const auto result = run(vantle_app_action("POST", api_for(fake), "test-token", "x", "launch"));
  ASSERT_FALSE(result.has_value());
  const auto core = vantle_error_code(result.error());
  EXPECT_EQ(core, (core::CoreError{"vantle_refused", "The Vantle refused.", "installing", 409}));
}

TEST(VantleUpload, ArrivesByteIdenticalInOnePart) {
  FakeVantle fake;
  TempDir dir;
  // 204817 bytes, an odd size that is unlikely to end on a buffer's edge. The fixed seed gives the
  // same bytes on every run, and random bytes include zeros and line breaks that a text-minded
  // copy would damage.
  std::string content(200 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (auto& c : content) c = static_cast<char>(random());
  const auto file = dir.path() / "build.apk";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the upload opens the file.
  std::ofstream(file, std::ios::binary).write(content.data(), content.size());

  const auto answer = run(upload_artifact(api_for(fake), "test-token", file, "game.apk"));
  ASSERT_TRUE(answer.has_value()) << fmt_vantle_api_error(answer.error());
  EXPECT_EQ(answer->packageName, "com.example.game");
  EXPECT_EQ(answer->appId, "app-1");
  EXPECT_EQ(answer->message, "installed");

  // The record of the upload is read only after the fake reports that it has finished with it.
  ASSERT_TRUE(fake.wait_for_upload());
  const auto upload = fake.last_upload();
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->complete) << upload->error;
  EXPECT_EQ(upload->target, "/v1/apps");
  EXPECT_TRUE(upload->content_type.starts_with("multipart/form-data; boundary="));
  ASSERT_EQ(upload->parts.size(), 1u);
  const auto& part = upload->parts[0];
  EXPECT_EQ(part.name, "file");
  // The name given to the call is sent, not the name on disk, which is build.apk.
  EXPECT_EQ(part.file_name, "game.apk");
  EXPECT_EQ(part.content_type, "application/zip");
  EXPECT_EQ(part.size, content.size());
  // Size and digest together stand for a comparison of the bytes, so the fake need not hand back
  // the content.
  EXPECT_EQ(part.sha256, sha256_hex(content));

  const auto request = fake.last_request("POST", "/v1/apps");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header("Authorization"), "Bearer test-token");
  // The length is known before sending, so the body goes out with Content-Length and not in
  // chunks.
  EXPECT_TRUE(request->has_header("Content-Length"));
  EXPECT_FALSE(request->has_header("Transfer-Encoding"));
}

// Sent as it is, the quote would close the file name and start a second name, and the line break
// would start a header of its own. The upload must still succeed, with a single part named file.
TEST(VantleUpload, AFileNameCannotBreakThePartHeader) {
  FakeVantle fake;
  TempDir dir;
  const auto file = dir.path() / "a.zip";
  std::ofstream(file) << "zip";
  const auto answer = run(upload_artifact(api_for(fake), "test-token", file,
                                          "evil\"; name=\"other\r\nX-Injected: 1.zip"));
  ASSERT_TRUE(answer.has_value()) << fmt_vantle_api_error(answer.error());
  ASSERT_TRUE(fake.wait_for_upload());
  const auto upload = fake.last_upload();
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->parts.size(), 1u);
  EXPECT_EQ(upload->parts[0].name, "file");
  // Only the quotes, the carriage return and the line feed are encoded; semicolons, spaces and
  // colons have no special meaning inside the quotes and stay.
  EXPECT_EQ(upload->parts[0].file_name, "evil%22; name=%22other%0D%0AX-Injected: 1.zip");
  for (const auto& [name, value] : upload->parts[0].headers) EXPECT_NE(name, "X-Injected");
}

TEST(VantleUpload, OnlyARegularFileIsSent) {
  FakeVantle fake;
  TempDir dir;
  const auto fifo = dir.path() / "pipe";
  // Opening a FIFO to read normally blocks until someone opens it to write, so this case would
  // hang if the file were simply opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto api = api_for(fake);

  // A directory can be opened on Linux and fails only when it is read, so the kind of file has to
  // be checked, not just whether it opens.
  const auto directory = run(upload_artifact(api, "test-token", dir.path(), "x.zip"));
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), VantleError::file_read("not a file"));
  EXPECT_EQ(vantle_error_code(directory.error()),
            core::coded_error("error", "The file could not be read (not a file)."));

  // A FIFO with no writer must not hold the upload up.
  const auto pipe = run(upload_artifact(api, "test-token", fifo, "x.zip"));
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), VantleError::file_read("not a file"));

  // Here the reason is the system's own text for a missing file, while the two cases above use the
  // fixed words "not a file".
  const auto missing = run(upload_artifact(api, "test-token", dir.path() / "nope.zip", "x.zip"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), VantleError::file_read("No such file or directory"));

  // All three files were refused before any request was made, so the Vantle never sees an upload
  // that breaks off.
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace quorvel::vantle
