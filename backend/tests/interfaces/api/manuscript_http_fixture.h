/*
 * Runs a backend process for a test suite and gives its tests helpers that talk to it over HTTP.
 * The suite hooks own the process and its folder, and the helpers work only between them, since
 * they all reach the server through the shared static pointer. Ordinary requests go through one
 * function that turns a reply into status, JSON and location, and the helpers that create novels
 * and chapters build on it. Event streams are posted separately because their body is a run of
 * frames, not one JSON value. Data written by one test stays visible to the next.
 */
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/backend_process.h"
#include "support/temp_dir.h"

// One real backend program with a fresh data folder for the whole suite;
// tests use novel ids of their own.
class ManuscriptHttpTest : public ::testing::Test {
 protected:
  // A status still at 0 means that no reply came.
  struct Answer {
    int status = 0;
    nlohmann::ordered_json body;  // null for an empty body
    std::string location;
  };

  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    // Props follow a saved chapter once it has rested; half a second
    // here instead of the half minute an author's editor gets.
    BackendProcess::Options options;
    options.env["PROP_SYNC_QUIET_SECONDS"] = "0.5";
    ASSERT_TRUE(backend_->start(options));
    ASSERT_TRUE(backend_->wait_ready(60.0)) << backend_->stderr_text();
  }
  static void TearDownTestSuite() {
    // The process goes first, as its data lies in the folder deleted after it.
    delete backend_;
    backend_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // Any method other than the four named is sent as PATCH. GET and DELETE ignore the body, and a
  // POST, PUT or PATCH without one sends an empty payload, not the JSON text "null".
  static Answer call(const std::string& method, const std::string& path,
                     const std::optional<nlohmann::ordered_json>& body = std::nullopt) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);
    const std::string payload = body ? body->dump() : "";
    httplib::Result result = method == "GET"      ? client.Get(path)
                             : method == "DELETE" ? client.Delete(path)
                             : method == "POST"   ? client.Post(path, payload, "application/json")
                             : method == "PUT"    ? client.Put(path, payload, "application/json")
                                                  : client.Patch(path, payload, "application/json");
    Answer answer;
    // A lost connection is recorded as a failure without throwing; the caller gets the default
    // answer and goes on.
    if (!result) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return answer;
    }
    answer.status = result->status;
    answer.location = result->get_header_value("Location");
    // A 204 has no body, and parsing an empty string would throw.
    if (!result->body.empty()) answer.body = nlohmann::ordered_json::parse(result->body);
    return answer;
  }

  // Checks a refusal: its status, and for a validation error the first field
  // named, else the detail text.
  static void expect_refusal(const Answer& answer, int status, const std::string& detail_or_field) {
    EXPECT_EQ(answer.status, status) << answer.body.dump().substr(0, 300);
    // A 422 can also carry only a detail text, as the refusal to save an empty draft does; without
    // a details array it is checked like any other status.
    if (status == 422 && answer.body["details"].is_array()) {
      EXPECT_EQ(answer.body["details"][0]["field"], detail_or_field);
    } else {
      EXPECT_EQ(answer.body["detail"], detail_or_field);
    }
  }

  // Creates a novel and checks the 201.
  static nlohmann::ordered_json create_novel(const std::string& novel_id,
                                             nlohmann::ordered_json extra = {}) {
    nlohmann::ordered_json body = {
        {"novel_id", novel_id}, {"title", "书 " + novel_id}, {"author", "作者"}};
    // The default extra is JSON null, which update() would reject with an exception. Keys in extra
    // replace those above, so a test can set its own title.
    if (extra.is_object()) body.update(extra);
    auto answer = call("POST", "/api/v1/novels/", body);
    EXPECT_EQ(answer.status, 201) << answer.body.dump();
    return answer.body;
  }
  // The "data:" frames of a POST event stream once it has ended.
  static std::vector<nlohmann::ordered_json> post_stream(const std::string& path,
                                                         const nlohmann::ordered_json& body) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(120, 0);
    // Post returns only when the stream has ended, so the whole text is in memory before it is
    // split.
    const auto result = client.Post(path, body.dump(), "application/json");
    std::vector<nlohmann::ordered_json> frames;
    if (!result) {
      ADD_FAILURE() << "POST " << path << ": no answer";
      return frames;
    }
    EXPECT_EQ(result->status, 200) << result->body;
    // Matches the prefix only, so a charset after the media type is accepted.
    EXPECT_EQ(result->get_header_value("Content-Type").rfind("text/event-stream", 0), 0u);
    std::size_t start = 0;
    // For "data: {}\n\n" at 0, end is 8 and the payload is the 2 characters from 6. The search
    // resumes at end, so "data: " inside a payload is not taken for a new frame.
    while ((start = result->body.find("data: ", start)) != std::string::npos) {
      const std::size_t end = result->body.find("\n\n", start);
      frames.push_back(
          nlohmann::ordered_json::parse(result->body.substr(start + 6, end - start - 6)));
      start = end;
    }
    return frames;
  }

  // Chapters must be added in sequence, since the server refuses a number that leaves a gap. The
  // id for chapter 3 of "life" is "life-c3", and the answer is the whole novel, not the chapter.
  static nlohmann::ordered_json add_chapter(const std::string& novel_id, int number,
                                            const std::string& content) {
    auto answer =
        call("POST", "/api/v1/novels/" + novel_id + "/chapters",
             nlohmann::ordered_json{{"chapter_id", novel_id + "-c" + std::to_string(number)},
                                    {"number", number},
                                    {"title", "第" + std::to_string(number) + "章"},
                                    {"content", content}});
    EXPECT_EQ(answer.status, 201) << answer.body.dump();
    return answer.body;
  }

  // Static because the suite hooks run without a test object; inline lets the header define them
  // itself.
  static inline TempDir* dir_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
};
