// An outside probe of every route the program serves, read from its own route
// table: two books, a request without the token (another user of the
// machine), a foreign web page's Origin, and with the token empty, malformed,
// random and oversized bodies, every row id taken from the other book. No
// answer may be a 500, no answer or log line may show a secret of the model
// profile, and the other book must read after each route as it did before.

#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/api/manuscript_http_fixture.h"
#include "interfaces/app/application.h"
#include "interfaces/composition/backend_services.h"
#include "interfaces/http/loopback_guard.h"
#include "support/scoped_env.h"

using nlohmann::ordered_json;

namespace {

constexpr const char* kKeySecret = "sk-probe-key-0123456789abcdef";
constexpr const char* kHeaderSecret = "Bearer probe-header-0123456789";
constexpr const char* kUrlSecret = "probe-user:probe-pw-0123456789";
constexpr const char* kForeignOrigin = "https://pages.example";

struct ProbeRoute {
  std::string method;
  std::string pattern;
  std::vector<vellumor::http::PatternSegment> segments;
};

// Every route of the program as it builds its route table, in mount order.
std::vector<ProbeRoute> program_routes() {
  namespace interfaces = vellumor::interfaces;
  namespace http = vellumor::http;
  TempDir dir;
  ScopedEnv env;
  env.set("VELLUMOR_PROD_DATA_DIR", (dir.path() / "data").string());
  vellumor::paths::reset_data_dir_for_test();
  interfaces::AppContext context;
  context.settings.frontend_dir = "/nonexistent";
  context.port = 8005;
  context.daemon_status = [] { return interfaces::DaemonStatus{}; };
  context.request_shutdown = [] {};
  const interfaces::BackendServices services(vellumor::persistence::get_database(), nullptr);
  context.services = &services;
  const auto app = interfaces::create_app(context);
  const http::RouteTable& table = app->http_app().router().table();
  std::vector<ProbeRoute> routes;
  for (std::size_t index = 0; index < table.size(); ++index) {
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      if ((table.methods(index) & http::method_bit(method)) == 0) continue;
      routes.push_back({method, table.pattern(index).text, table.pattern(index).segments});
    }
  }
  vellumor::paths::reset_data_dir_for_test();
  return routes;
}

class ApiProbeTest : public ManuscriptHttpTest {
 protected:
  struct Reply {
    bool answered = false;
    int status = 0;
    std::string body;
    bool stream = false;  // an event stream, taken up to its first frame
  };

  static Reply send(httplib::Client& client, const std::string& method, const std::string& path,
                    const std::optional<std::string>& body, const httplib::Headers& headers = {}) {
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = headers;
    if (body) {
      request.body = *body;
      request.set_header("Content-Type", "application/json");
    }
    // A live event stream has answered once its first frame came: the probe
    // takes that and hangs up instead of waiting for an end that never comes.
    int status = 0;
    bool streaming = false;
    std::string received;
    request.response_handler = [&](const httplib::Response& response) {
      status = response.status;
      streaming = response.get_header_value("Content-Type").rfind("text/event-stream", 0) == 0;
      return true;
    };
    request.content_receiver = [&](const char* data, std::size_t length, std::uint64_t,
                                   std::uint64_t) {
      received.append(data, length);
      return !streaming;
    };
    client.set_read_timeout(20, 0);
    client.set_write_timeout(20, 0);
    const httplib::Result result = client.send(request);
    if (result) return {true, result->status, received, streaming};
    if (streaming && status != 0) return {true, status, received, true};
    return {};
  }

  static std::string must_id(const Answer& answer, std::initializer_list<const char*> keys) {
    const ordered_json* at = &answer.body;
    for (const char* key : keys) at = &(*at)[key];
    EXPECT_TRUE(at->is_string()) << answer.body.dump().substr(0, 300);
    return at->is_string() ? at->get<std::string>() : std::string();
  }
};

TEST_F(ApiProbeTest, NoRouteFailsLeaksOrReachesTheOtherBook) {
  const std::vector<ProbeRoute> routes = program_routes();
  ASSERT_GT(routes.size(), 100u);

  // A model profile with a secret in each place one may be kept, pointed at a
  // port where nothing listens: model calls fail at once.
  const int closed_port = BackendProcess::free_port();
  const ordered_json profile = {{"id", "main"},
                                {"name", "探针"},
                                {"base_url", "http://" + std::string(kUrlSecret) + "@127.0.0.1:" +
                                                 std::to_string(closed_port) + "/v1"},
                                {"api_key", kKeySecret},
                                {"model", "probe-model"},
                                {"use_legacy_chat_completions", true},
                                {"extra_headers", {{"Authorization", kHeaderSecret}}}};
  ASSERT_EQ(call("PUT", "/api/v1/llm-control",
                 ordered_json{{"active_profile_id", "main"}, {"profiles", {profile}}})
                .status,
            200);

  // Book A holds one row of each kind; book B is the one every request names.
  create_novel("probe-a");
  create_novel("probe-b");
  add_chapter("probe-a", 1, "林舟推开门。");
  add_chapter("probe-b", 1, "沈月在码头等船。");
  const std::string a = "/api/v1/novels/probe-a";
  ASSERT_EQ(call("GET", "/api/v1/bible/novels/probe-a/bible").status, 200);
  ASSERT_EQ(
      call("POST", "/api/v1/bible/novels/probe-a/bible/characters",
           ordered_json{{"character_id", "probe-c1"}, {"name", "林舟"}, {"description", "剑客"}})
          .status,
      200);
  ASSERT_EQ(call("PUT", a + "/knowledge",
                 ordered_json{{"facts",
                               {{{"id", "probe-fact"},
                                 {"subject", "林舟"},
                                 {"predicate", "持有"},
                                 {"object", "长剑"}}}}})
                .status,
            200);
  const std::string prop =
      must_id(call("POST", a + "/props", ordered_json{{"name", "玉佩"}}), {"id"});
  const std::string storyline = must_id(call("POST", a + "/storylines",
                                             ordered_json{{"storyline_type", "main_plot"},
                                                          {"estimated_chapter_start", 1},
                                                          {"estimated_chapter_end", 9}}),
                                        {"id"});
  const std::string node =
      must_id(call("POST", a + "/structure/nodes",
                   ordered_json{{"node_type", "part"}, {"number", 1}, {"title", "第一部"}}),
              {"node", "id"});
  const std::string point = must_id(call("POST", a + "/confluence-points",
                                         ordered_json{{"source_storyline_id", storyline},
                                                      {"target_storyline_id", storyline},
                                                      {"target_chapter", 3}}),
                                    {"id"});

  // Every path parameter takes book B, or a row of book A where it names a row.
  const std::map<std::string, std::string> values = {
      {"novel_id", "probe-b"},
      {"slug", "probe-b"},
      {"chapter_id", "probe-a-c1"},
      {"prop_id", prop},
      {"storyline_id", storyline},
      {"node_id", node},
      {"cp_id", point},
      {"triple_id", "probe-fact"},
      {"fact_id", "probe-fact"},
      {"character_id", "probe-c1"},
      {"bible_id", "probe-a"},
      {"profile_id", "main"},
  };
  const auto path_of = [&](const ProbeRoute& route) {
    std::string path;
    for (const auto& segment : route.segments) {
      path += "/";
      if (!segment.is_param) {
        path += segment.text;
      } else if (segment.type == vellumor::http::ParamType::kInt) {
        path += "1";
      } else {
        const auto known = values.find(segment.text);
        path += known != values.end() ? known->second : "probe-x";
      }
    }
    // Routes that find a row by its id alone take the book in the query.
    return (path.empty() ? std::string("/") : path) + "?novel_id=probe-b";
  };

  // Book A as its author reads it.
  const std::vector<std::string> a_reads = {
      a,
      a + "/chapters",
      a + "/chapters/1",
      "/api/v1/bible/novels/probe-a/bible",
      a + "/props",
      a + "/storylines",
      a + "/structure",
      a + "/confluence-points",
      a + "/knowledge",
      "/api/v1/knowledge-graph/novels/probe-a/triples",
  };
  std::map<std::string, ordered_json> a_before;
  for (const auto& read : a_reads) {
    const auto answer = call("GET", read);
    ASSERT_EQ(answer.status, 200) << read << " " << answer.body.dump().substr(0, 300);
    a_before[read] = answer.body;
  }

  std::mt19937 random(20261216);
  const auto random_bytes = [&](std::size_t count) {
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
  };
  const std::string big(2'000'000, 'x');
  const ordered_json plausible = {
      {"novel_id", "probe-b"},
      {"chapter_id", "probe-a-c1"},
      {"storyline_id", storyline},
      {"node_id", node},
      {"prop_id", prop},
      {"character_id", "probe-c1"},
      {"name", big},
      {"title", big},
      {"content", big},
      {"description", big},
      {"text", big},
      {"premise", big},
      {"chapter_number", 4294967297LL},
      {"number", -1},
      {"count", 1LL << 40},
  };
  struct Variant {
    const char* what;
    std::optional<std::string> body;
  };
  const std::vector<Variant> variants = {
      {"no body", std::nullopt},           {"empty object", "{}"},
      {"malformed", "{\"a\": "},           {"deep nesting", std::string(100000, '[')},
      {"random bytes", random_bytes(512)}, {"oversized fields", plausible.dump()},
  };

  // Deletions last, so book B is there for the other routes.
  std::vector<ProbeRoute> ordered = routes;
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const ProbeRoute& route) { return route.method != "DELETE"; });

  std::vector<std::string> findings;
  const auto check = [&](const std::string& label, const Reply& reply) {
    if (!reply.answered) {
      findings.push_back(label + ": no answer");
      return;
    }
    if (reply.status == 500) findings.push_back(label + ": 500 " + reply.body.substr(0, 200));
    for (const char* secret : {kKeySecret, kHeaderSecret, kUrlSecret, "probe-pw-0123456789"}) {
      if (reply.body.find(secret) != std::string::npos)
        findings.push_back(label + ": shows a secret");
    }
  };

  httplib::Client stranger("127.0.0.1", backend_->port());
  for (const ProbeRoute& route : ordered) {
    if (route.pattern == "/internal/shutdown") continue;  // stops the program it probes
    const std::string path = path_of(route);
    const std::string label = route.method + " " + route.pattern;
    const bool is_health = route.pattern == "/health";
    // The UI's own files carry no data and are the same for every install.
    const bool is_ui_file =
        (route.method == "GET" || route.method == "HEAD") && http::is_ui_file_path(route.pattern);

    // Another user of the machine: no token.
    const Reply anonymous = send(stranger, route.method, path, std::nullopt);
    check(label + " [no token]", anonymous);
    if (!is_health && !is_ui_file && anonymous.answered && anonymous.status != 401) {
      findings.push_back(label + " [no token]: " + std::to_string(anonymous.status));
    }
    // A web page elsewhere, with the token its browser would not have anyway.
    httplib::Client page = backend_->client();
    const Reply foreign =
        send(page, route.method, path, std::nullopt, {{"Origin", kForeignOrigin}});
    check(label + " [foreign origin]", foreign);
    if (foreign.answered && foreign.status != 403) {
      findings.push_back(label + " [foreign origin]: " + std::to_string(foreign.status));
    }
    // The author's own client, with what a clumsy one sends.
    for (const Variant& variant : variants) {
      if (route.method == "GET" && variant.body) continue;
      httplib::Client client = backend_->client();
      check(label + " [" + variant.what + "]", send(client, route.method, path, variant.body));
    }
    // Book A after each route, so a change names the route that made it.
    for (auto& [read, before] : a_before) {
      const auto after = call("GET", read);
      if (after.body == before) continue;
      findings.push_back(label + ": changed book A's " + read);
      before = after.body;
    }
  }
  std::ifstream log(backend_->log_file());
  std::stringstream log_text;
  log_text << log.rdbuf();
  for (const char* secret : {kKeySecret, kHeaderSecret, kUrlSecret, "probe-pw-0123456789"}) {
    EXPECT_EQ(log_text.str().find(secret), std::string::npos) << "the log shows " << secret;
  }
  std::ostringstream report;
  for (const auto& finding : findings) report << finding << "\n";
  EXPECT_TRUE(findings.empty()) << findings.size() << " findings over " << routes.size()
                                << " routes:\n"
                                << report.str();
}

// Every table of the database file as a hash of its rows, read beside the
// running program (a reader does not block its writer). Table names come from
// the file's own schema.
using TableHashes = std::map<std::string, std::size_t>;

TableHashes table_hashes(const std::filesystem::path& db_file) {
  TableHashes hashes;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot read " << db_file;
    sqlite3_close(db);
    return hashes;
  }
  sqlite3_busy_timeout(db, 10000);
  const auto rows = [&](const std::string& sql, const auto& each) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) each(statement);
    sqlite3_finalize(statement);
  };
  std::vector<std::string> tables;
  rows(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY "
      "name",
      [&](sqlite3_stmt* statement) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      });
  for (const auto& table : tables) {
    std::string all;
    rows("SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* statement) {
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        all += std::to_string(sqlite3_column_type(statement, column)) + ":";
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
        all.append(bytes != nullptr ? bytes : "",
                   static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        all += '\x1f';
      }
      all += '\x1e';
    });
    hashes[table] = std::hash<std::string>{}(all);
  }
  sqlite3_close(db);
  return hashes;
}

std::string changed_tables(const TableHashes& before, const TableHashes& after) {
  std::string names;
  for (const auto& [table, hash] : after) {
    const auto was = before.find(table);
    if (was == before.end() || was->second != hash) names += (names.empty() ? "" : ", ") + table;
  }
  for (const auto& [table, hash] : before) {
    if (!after.count(table)) names += (names.empty() ? "" : ", ") + table;
  }
  return names;
}

// The route table against the file it writes: with a full disk stood in for
// (the program's test switch fails every SQLite write while a marker file
// exists, and counts each refusal), and with work after a save deferred, so
// that nothing writes beside the request under test.
class RouteTableStorageTest : public ApiProbeTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    BackendProcess::Options options;
    options.env["VELLUMOR_TEST_FULL_DISK_MARKER"] = marker().string();
    options.env["CHAPTER_AFTERMATH_QUIET_SECONDS"] = "100000";
    options.env["PROP_SYNC_QUIET_SECONDS"] = "100000";
    ASSERT_TRUE(backend_->start(options));
    ASSERT_TRUE(backend_->wait_ready(60.0)) << backend_->stderr_text();
  }

  static std::filesystem::path marker() { return dir_->path() / "disk-full"; }
  static std::filesystem::path database() { return backend_->data_dir() / "vellumor.db"; }

  // Writes the full-disk stand-in refused so far.
  static std::uintmax_t refused_writes() {
    std::error_code missing;
    const auto size = std::filesystem::file_size(marker().string() + ".refused", missing);
    return missing ? 0 : size;
  }

  // A route that may have started the book's autopilot has it stopped, so
  // that its worker writes nothing beside the next request.
  static void stop_what_it_started(const ProbeRoute& route, const std::string& book) {
    if (route.method != "POST" || route.pattern.find("/autopilot/") == std::string::npos) return;
    httplib::Client client = backend_->client();
    client.Post("/api/v1/autopilot/" + book + "/stop", "{}", "application/json");
  }

  // The refusal count once no earlier work still tries to write.
  static std::uintmax_t settled_refusals() {
    std::uintmax_t last = refused_writes();
    for (int round = 0; round < 25; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::uintmax_t now = refused_writes();
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // The tables once no work of an earlier request still writes them.
  static TableHashes settled_hashes() {
    TableHashes last = table_hashes(database());
    for (int round = 0; round < 50; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      TableHashes now = table_hashes(database());
      if (now == last) return now;
      last = std::move(now);
    }
    return last;
  }
};

TEST_F(RouteTableStorageTest,
       RefusedOrFailedRequestsChangeNothingAndNoUnmadeWriteIsAnsweredAsDone) {
  const std::vector<ProbeRoute> routes = program_routes();
  ASSERT_GT(routes.size(), 100u);
  create_novel("store-a");
  create_novel("store-b");
  add_chapter("store-a", 1, "林舟推开门。");
  add_chapter("store-b", 1, "沈月在码头等船。");
  const std::string a = "/api/v1/novels/store-a";
  ASSERT_EQ(call("GET", "/api/v1/bible/novels/store-a/bible").status, 200);
  ASSERT_EQ(
      call("POST", "/api/v1/bible/novels/store-a/bible/characters",
           ordered_json{{"character_id", "store-c1"}, {"name", "林舟"}, {"description", "剑客"}})
          .status,
      200);
  const std::string prop =
      must_id(call("POST", a + "/props", ordered_json{{"name", "玉佩"}}), {"id"});
  const std::string node =
      must_id(call("POST", a + "/structure/nodes",
                   ordered_json{{"node_type", "act"}, {"number", 1}, {"title", "第一幕"}}),
              {"node", "id"});
  // The book every request names; the full-disk round names a fresh one, as
  // the refusals may have deleted this one.
  std::string book = "store-b";
  std::map<std::string, std::string> values = {
      {"novel_id", book}, {"slug", book},   {"chapter_id", "store-a-c1"}, {"prop_id", prop},
      {"node_id", node},  {"act_id", node}, {"character_id", "store-c1"}, {"bible_id", "store-a"},
  };
  const auto path_of = [&](const ProbeRoute& route) {
    std::string path;
    for (const auto& segment : route.segments) {
      path += "/";
      if (!segment.is_param) {
        path += segment.text;
      } else if (segment.type == vellumor::http::ParamType::kInt) {
        path += "1";
      } else {
        const auto known = values.find(segment.text);
        path += known != values.end() ? known->second : "store-x";
      }
    }
    return (path.empty() ? std::string("/") : path) + "?novel_id=" + book;
  };
  std::vector<ProbeRoute> ordered = routes;
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const ProbeRoute& route) { return route.method != "DELETE"; });
  std::erase_if(ordered,
                [](const ProbeRoute& route) { return route.pattern == "/internal/shutdown"; });

  std::vector<std::string> findings;
  const std::string wrong_types = ordered_json{
      {"novel_id", 7},
      {"chapter_number", "一"},
      {"title", ordered_json::array()},
      {"content", 3.5}}.dump();
  // Refusals: a malformed body, fields of the wrong types, the other book's
  // ids; none may change a table or be the server's fault. A request refused
  // outright started nothing, so the tables read after it are the next
  // request's starting point; any other answer may have left work running,
  // and the next request starts once the file is quiet. A late write of a
  // refused request is then still a finding, named with both requests.
  std::optional<TableHashes> unchanged_since;
  std::string previous_label;
  for (const ProbeRoute& route : ordered) {
    const std::string label = route.method + " " + route.pattern;
    for (const std::optional<std::string>& body :
         {std::optional<std::string>("{\"a\": "), std::optional(wrong_types)}) {
      const bool after_refusal = unchanged_since.has_value();
      const TableHashes before =
          after_refusal ? *std::exchange(unchanged_since, std::nullopt) : settled_hashes();
      httplib::Client client = backend_->client();
      const Reply reply =
          send(client, route.method, path_of(route), route.method == "GET" ? std::nullopt : body);
      if (!reply.answered) {
        findings.push_back(label + ": no answer");
      } else if (reply.status >= 500 && reply.status != 503) {
        findings.push_back(label + ": " + std::to_string(reply.status) + " " +
                           reply.body.substr(0, 160));
      } else if (reply.status >= 400) {
        TableHashes after = table_hashes(database());
        const std::string changed = changed_tables(before, after);
        if (!changed.empty()) {
          findings.push_back(label + ": " + std::to_string(reply.status) + " but changed " +
                             changed +
                             (after_refusal ? " (or a late write of " + previous_label + ")" : ""));
        } else if (!reply.stream && route.pattern.find("/autopilot/") == std::string::npos) {
          unchanged_since = std::move(after);
        }
      }
      previous_label = label;
      stop_what_it_started(route, book);
      if (route.method == "GET") break;
    }
  }

  // A full disk: a request that met it may not answer success.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  book = "store-c";
  values["novel_id"] = values["slug"] = book;
  create_novel(book);
  add_chapter(book, 1, "沈月在码头等船。");
  const TableHashes before_full = settled_hashes();
  std::ofstream(marker()).put('x');
  const std::string plausible = ordered_json{{"novel_id", book},      {"name", "探针"},
                                             {"title", "探针"},       {"content", "沈月登船。"},
                                             {"description", "探针"}, {"text", "沈月登船。"},
                                             {"chapter_number", 1},   {"number", 2}}
                                    .dump();
  // As above, a request refused outright leaves no work behind, and the
  // refusals counted after it are the next request's starting point.
  std::optional<std::uintmax_t> refusals_since;
  previous_label.clear();
  for (const ProbeRoute& route : ordered) {
    if (route.method == "GET") continue;
    const std::string label = route.method + " " + route.pattern + " [full disk]";
    const bool after_refusal = refusals_since.has_value();
    const std::uintmax_t refused_before =
        after_refusal ? *std::exchange(refusals_since, std::nullopt) : settled_refusals();
    httplib::Client client = backend_->client();
    const Reply reply = send(client, route.method, path_of(route), plausible);
    const std::uintmax_t refused_after = refused_writes();
    stop_what_it_started(route, book);
    const std::string before_label = std::exchange(previous_label, label);
    if (!reply.answered) {
      findings.push_back(label + ": no answer");
      continue;
    }
    if (reply.status >= 500 && reply.status != 503) {
      findings.push_back(label + ": " + std::to_string(reply.status) + " " +
                         reply.body.substr(0, 160));
    }
    // An event stream says what failed in its frames; a 202 says only that
    // work began, which then reports its own outcome (and may already be
    // writing as the answer goes out).
    if (reply.status < 300 && reply.status != 202 && !reply.stream &&
        refused_after != refused_before) {
      findings.push_back(label + ": " + std::to_string(reply.status) +
                         " for a write that was not made" +
                         (after_refusal ? " (or a late write of " + before_label + ")" : ""));
    }
    if (reply.status >= 400 && !reply.stream &&
        route.pattern.find("/autopilot/") == std::string::npos) {
      refusals_since = refused_after;
    }
  }
  const std::string changed = changed_tables(before_full, table_hashes(database()));
  EXPECT_TRUE(changed.empty()) << "changed on a full disk: " << changed;
  std::filesystem::remove(marker());

  std::ostringstream report;
  for (const auto& finding : findings) report << finding << "\n";
  EXPECT_TRUE(findings.empty()) << findings.size() << " findings over " << ordered.size()
                                << " routes:\n"
                                << report.str();
}

// GET /novels/{id}/characters/{cid}/projection stored a projection and a
// narrative entity, also for another book's character id. No GET of the
// route table may change a table, with the book's own ids or another's.
TEST_F(RouteTableStorageTest, NoGetRouteWritesARow) {
  const std::vector<ProbeRoute> routes = program_routes();
  ASSERT_GT(routes.size(), 100u);
  create_novel("read-a");
  create_novel("read-b");
  add_chapter("read-a", 1, "林舟推开门。");
  add_chapter("read-b", 1, "沈月在码头等船。");
  const std::string a = "/api/v1/novels/read-a";
  ASSERT_EQ(call("POST", "/api/v1/bible/novels/read-a/bible",
                 ordered_json{{"bible_id", "read-a-bible"}, {"novel_id", "read-a"}})
                .status,
            201);
  ASSERT_EQ(
      call("POST", "/api/v1/bible/novels/read-a/bible/characters",
           ordered_json{{"character_id", "read-c1"}, {"name", "林舟"}, {"description", "剑客"}})
          .status,
      200);
  const std::string prop =
      must_id(call("POST", a + "/props", ordered_json{{"name", "玉佩"}}), {"id"});
  const std::string node =
      must_id(call("POST", a + "/structure/nodes",
                   ordered_json{{"node_type", "act"}, {"number", 1}, {"title", "第一幕"}}),
              {"node", "id"});
  // The settings are seeded by their first read, as on a first start.
  for (const char* seeded : {"/api/v1/llm-control", "/api/v1/settings/embedding/",
                             "/api/v1/llm-control/prompts/variables"}) {
    ASSERT_EQ(call("GET", seeded).status, 200) << seeded;
  }
  // Planning streams run the model's planning as they are read: work asked
  // for, not a read.
  const auto exempt = [](const std::string& pattern) {
    return pattern.rfind("/api/v1/planning/", 0) == 0 && pattern.ends_with("/stream");
  };

  std::vector<std::string> findings;
  TableHashes before = settled_hashes();
  for (const std::string book : {"read-a", "read-b"}) {
    const std::map<std::string, std::string> values = {
        {"novel_id", book},          {"slug", book},         {"chapter_id", "read-a-c1"},
        {"prop_id", prop},           {"node_id", node},      {"act_id", node},
        {"character_id", "read-c1"}, {"bible_id", "read-a"}, {"entity_id", "read-c1"},
    };
    for (const ProbeRoute& route : routes) {
      if (route.method != "GET" || exempt(route.pattern)) continue;
      std::string path;
      for (const auto& segment : route.segments) {
        path += "/";
        if (!segment.is_param) {
          path += segment.text;
        } else if (segment.type == vellumor::http::ParamType::kInt) {
          path += "1";
        } else {
          const auto known = values.find(segment.text);
          path += known != values.end() ? known->second : "read-x";
        }
      }
      path = (path.empty() ? std::string("/") : path) + "?novel_id=" + book;
      httplib::Client client = backend_->client();
      const Reply reply = send(client, "GET", path, std::nullopt);
      TableHashes after = settled_hashes();
      const std::string changed = changed_tables(before, after);
      if (!changed.empty()) {
        findings.push_back("GET " + path + " (" + std::to_string(reply.status) + ") changed " +
                           changed);
      }
      before = std::move(after);
    }
  }
  std::ostringstream report;
  for (const auto& finding : findings) report << finding << "\n";
  EXPECT_TRUE(findings.empty()) << findings.size() << " reads wrote:\n" << report.str();
}

}  // namespace
