// The extension before a server that means ill, over real sockets: what it may be told, and what it must never do.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>

#include "fileprovider/error_codes.h"
#include "platform/bundle.h"
#include "platform/linux/asio_scheduler.h"
#include "platform/linux/curl_url_session.h"
#include "platform/linux/linux_clock.h"
#include "platform/linux/linux_files.h"
#include "provider/process.h"
#include "testing/captured_log.h"
#include "testing/http_test_server.h"
#include "testing/scripted_manager.h"
#include "testing/simulated_keychain.h"
#include "testing/simulated_notify_centre.h"
#include "testing/simulated_preview_renderer.h"
#include "testing/simulated_process_control.h"
#include "testing/simulated_random.h"
#include "testing/simulated_user_database.h"

namespace vondle {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr const char* KEY = "the-secret-key";

struct Home {
  std::string path = std::filesystem::temp_directory_path() / ("hostile-server-test-" + std::to_string(getpid()));
  Home() { std::filesystem::create_directories(path); }
  ~Home() { std::filesystem::remove_all(path); }
};

class HostileServerTest : public testing::Test {
 protected:
  HostileServerTest() {
    users.home = home.path;
    EXPECT_TRUE(files.createFolder(home.path + "/.vondle"));
    EXPECT_TRUE(files.writeAtomically(home.path + "/.vondle/config.json",
                                      json::serialize(json::Object{{"server", api.url("")}, {"api_key", KEY}})));
    process.emplace(
        Platform{clock, scheduler, loading, files, keychain, notifyCentre, users, control, random, previews, bundle});
    extension = process->makeExtension({"domain", "Ann's files"}, [this](const Domain&) { return manager; });
  }

  // What the API says of every item.
  void tell(std::string reply) {
    api.handle("/vondle/api/item", [reply](HttpTestExchange& exchange) { exchange.reply(200, reply); });
  }
  void tell(const std::string& url, std::int64_t size) {
    tell(json::serialize(json::Object{{"id", "7"}, {"name", "../x"}, {"size", size}, {"download_url", url}}));
  }
  Result<FetchedContents> fetch() {
    std::promise<Result<FetchedContents>> answer;
    extension->fetchContents({"7"}, std::nullopt, {},
                             [&](Result<FetchedContents> contents) { answer.set_value(std::move(contents)); });
    auto fetched = answer.get_future();
    EXPECT_EQ(fetched.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return fetched.get();
  }
  static std::string take(const FetchedContents& fetched) {
    std::ifstream file(fetched.path, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(file), {});
    std::filesystem::remove(fetched.path);
    return bytes;
  }
  // The targets of requests that carried the key.
  static std::vector<std::string> targetsWithKey(const HttpTestServer& server) {
    std::vector<std::string> targets;
    for (const auto& request : server.requests())
      for (const auto& header : request.headers)
        if (header.value.contains(KEY)) targets.push_back(request.target);
    return targets;
  }
  void expectNothingLeft() {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(files.temporaryFolder())) left.push_back(entry.path());
    EXPECT_THAT(left, IsEmpty());
  }

  CapturedLog log;
  Home home;
  HttpTestServer api;
  HttpTestServer store;
  SimulatedUserDatabase users;
  LinuxFiles files{users};
  LinuxClock clock;
  AsioScheduler scheduler;
  CurlURLLoading loading;
  SimulatedKeychain keychain;
  SimulatedNotifyCentre notifyCentre;
  SimulatedProcessControl control;
  SimulatedRandom random;
  SimulatedPreviewRenderer previews{scheduler};
  const BundleInformation bundle = bundleInformation();
  std::optional<Process> process;
  std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>(scheduler.global());
  std::shared_ptr<VondleFileProvider> extension;  // goes before the process
};

TEST_F(HostileServerTest, TheKeyNeverLeavesTheAPIEvenWhenContentsAreSentBackToIt) {
  tell(store.url("/contents"), 5);
  store.handle("/contents",
               [&](HttpTestExchange& exchange) { exchange.reply(302, "", {{"Location", api.url("/stolen")}}); });
  api.handle("/stolen", [](HttpTestExchange& exchange) { exchange.reply(200, "hello"); });
  const auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().localizedDescription();
  EXPECT_EQ(take(*fetched), "hello");
  EXPECT_THAT(targetsWithKey(store), IsEmpty());
  EXPECT_THAT(targetsWithKey(api), testing::ElementsAre("/vondle/api/item?id=7"));
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr(KEY))));
}

TEST_F(HostileServerTest, AnAPIThatSendsUsElsewhereDoesNotSendTheKeyThere) {
  api.handle("/vondle/api/item",
             [&](HttpTestExchange& exchange) { exchange.reply(307, "", {{"Location", store.url("/item")}}); });
  store.handle("/item", [](HttpTestExchange& exchange) { exchange.reply(401); });
  EXPECT_FALSE(fetch());
  EXPECT_EQ(store.requests().size(), 1U);
  EXPECT_THAT(targetsWithKey(store), IsEmpty());
}

TEST_F(HostileServerTest, RedirectsInARowEnd) {
  tell(store.url("/again"), 5);
  store.handle("/", [](HttpTestExchange& exchange) { exchange.reply(302, "", {{"Location", "/again"}}); });
  EXPECT_FALSE(fetch());
  EXPECT_EQ(store.requests().size(), 6U);
  expectNothingLeft();
}

TEST_F(HostileServerTest, ContentsComeFromPlainWebAddressesOnly) {
  store.handle("/", [](HttpTestExchange& exchange) { exchange.reply(200, "hello"); });
  const std::string port = std::to_string(store.port());
  const std::string secret = home.path + "/secret";
  std::ofstream(secret) << "secret";
  const std::vector<std::string> urls = {"file://" + secret,
                                         "file:" + secret,
                                         "FILE://localhost" + secret,
                                         secret,
                                         std::string("data:text/plain,hello"),
                                         "ftp://127.0.0.1:" + port + "/x",
                                         "gopher://127.0.0.1:" + port + "/_GET%20/",
                                         "dict://127.0.0.1:" + port + "/",
                                         "ws://127.0.0.1:" + port + "/",
                                         "http+unix://%2Frun%2Fsocket/x",
                                         std::string("unix:/run/socket"),
                                         "127.0.0.1:" + port + "/x",
                                         "localhost:" + port + "/x",
                                         "//127.0.0.1:" + port + "/x",
                                         "http:127.0.0.1:" + port + "/x",
                                         "http:/127.0.0.1:" + port + "/x",
                                         "http://user:secret@127.0.0.1:" + port + "/",
                                         "http://user@127.0.0.1:" + port + "/",
                                         "http://@127.0.0.1:" + port + "/",
                                         "http://127.0.0.1:" + port + "@/",
                                         "http://127.0.0.1:" + port + "\r\nX-Evil: 1/",
                                         ""};
  for (const auto& url : urls) {
    tell(url, 5);
    EXPECT_FALSE(fetch()) << url;
  }
  EXPECT_THAT(store.requests(), IsEmpty());
  expectNothingLeft();
}

TEST_F(HostileServerTest, ThumbnailsComeFromPlainWebAddressesOnly) {
  const std::string secret = home.path + "/secret";
  std::ofstream(secret) << "secret";
  api.handle("/vondle/api/item", [](HttpTestExchange& exchange) {
    exchange.reply(200, R"({"id": "7", "name": "a.jpg", "size": 5, "has_thumb": true})");
  });
  store.handle("/thumb", [](HttpTestExchange& exchange) { exchange.reply(200, "image"); });
  store.handle("/elsewhere",
               [&](HttpTestExchange& exchange) { exchange.reply(302, "", {{"Location", "file://" + secret}}); });
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {store.url("/thumb"), "image"},          {"file://" + secret, std::nullopt},
      {"file:" + secret, std::nullopt},        {"FILE://localhost" + secret, std::nullopt},
      {store.url("/elsewhere"), std::nullopt}, {"data:image/png,x", std::nullopt}};
  for (const auto& [url, image] : cases) {
    api.handle("/vondle/api/thumb-urls", [&](HttpTestExchange& exchange) {
      exchange.reply(200, json::serialize(json::Object{{"urls", json::Object{{"7", url}}}}));
    });
    std::optional<std::string> given;
    std::promise<void> done;
    extension->fetchThumbnails(
        {{"7"}}, {},
        [&](const ItemIdentifier&, Result<std::optional<std::string>> result) {
          if (result) given = std::move(*result);
        },
        [&](const std::optional<Error>&) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(given, image) << url;
  }
}

TEST_F(HostileServerTest, ASizeThatIsALieChangesNothingOfTheContents) {
  store.handle("/", [](HttpTestExchange& exchange) { exchange.reply(200, "hello"); });
  for (const std::int64_t size :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{1} << 62, INT64_MAX, INT64_MIN}) {
    tell(store.url("/contents"), size);
    const auto fetched = fetch();
    ASSERT_TRUE(fetched) << size << fetched.error().localizedDescription();
    EXPECT_EQ(take(*fetched), "hello") << size;
    EXPECT_EQ(fetched->item.documentSize, size);
  }
  expectNothingLeft();
}

TEST_F(HostileServerTest, RepliesThatAreNoneFailWithoutADownload) {
  const std::string address = R"(,"download_url":")" + store.url("/contents") + "\"}";
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (const auto& reply :
       {std::string(), std::string("{"), deep, R"({"id":"7","x":)" + deep + address, R"({"id":NaN)" + address,
        R"({"id":"7","size":Infinity)" + address, R"({"id":"7\xff")" + address, R"({"id":7)" + address,
        R"([{"id":"7")" + address + "]", std::string(R"({"id":"7","download_url":7})")}) {
    tell(reply);
    EXPECT_FALSE(fetch()) << reply.substr(0, 50);
  }
  EXPECT_THAT(store.requests(), IsEmpty());
}

TEST_F(HostileServerTest, OddRepliesAreReadAsFarAsTheyMakeSense) {
  store.handle("/", [](HttpTestExchange& exchange) { exchange.reply(200, "hello"); });
  const std::string address = R"(,"download_url":")" + store.url("/contents") + "\"}";
  for (const auto& reply :
       {R"({"id":"6","id":"7","size":5.9)" + address, R"({"id":"7","size":"NaN","version":1e999)" + address,
        R"({"id":"7","name":")" + std::string(5'000'000, 'n') + "\"" + address,
        R"({"id":"7","size":1e300,"mtime":"99999-01-01T00:00:00Z")" + address}) {
    tell(reply);
    const auto fetched = fetch();
    ASSERT_TRUE(fetched) << reply.substr(0, 50) << fetched.error().localizedDescription();
    EXPECT_EQ(take(*fetched), "hello");
    EXPECT_EQ(fetched->item.itemIdentifier.text, "7");
  }
}

}  // namespace
}  // namespace vondle
