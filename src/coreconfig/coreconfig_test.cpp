/*
 * Checks the core service configuration from its parts up to the PUT handler: normalising and
 * validating an Info, merging pushes into a Store, and the replies a push receives. The main store
 * test watches both Get and the OnUpdate hook, since a push must change the one and call the
 * other. The handler tests go through the push helper, which runs one request to its end on its
 * own io_context, so no server or network is needed. Reply bodies are mostly compared byte for
 * byte, so key order and the closing newline count.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "coreconfig/handler.hpp"
#include "coreconfig/info.hpp"
#include "coreconfig/quorvel.hpp"
#include "coreconfig/store.hpp"

namespace wgk::coreconfig {
namespace {

using Urls = std::vector<std::string>;

TEST(NormalizeInfo, CleansTheQuorvelAddresses) {
    struct Case {
        const char* name;
        Urls urls;
        std::string single;
        Urls wantUrls;
    };
    const Case cases[] = {
        {"list trimmed, blanks dropped, order and duplicates kept",
         {"  http://q1 ", "", "   ", "http://q2", "http://q1"},
         "http://ignored",
         {"http://q1", "http://q2", "http://q1"}},
        {"single address becomes a list of one", {}, "  http://q ", {"http://q"}},
        {"blank list falls back to the single address", {" ", ""}, "http://q", {"http://q"}},
        {"nothing at all", {}, "   ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Info in;
        in.QuorvelURLs = c.urls;
        in.QuorvelURL = c.single;
        // This padding must come back untouched: normalising concerns the Quorvel fields alone.
        in.VeyraURL = " http://v/ ";
        const Info out = normalizeInfo(in);
        EXPECT_EQ(out.QuorvelURLs, c.wantUrls);
        EXPECT_EQ(out.QuorvelURL, c.wantUrls.empty() ? "" : c.wantUrls.front());
        EXPECT_EQ(out.VeyraURL, " http://v/ ");
    }
}

TEST(ValidateServiceURLs, AcceptsOnlyHttpURLsWithAHost) {
    struct Case {
        const char* name;
        Info info;
        bool ok;
    };
    auto veyra = [](std::string u) {
        Info i;
        i.VeyraURL = std::move(u);
        return i;
    };
    // The first entry is acceptable, so the refusal has to come from examining the rest of the
    // list.
    Info badListEntry;
    badListEntry.QuorvelURLs = {"http://q1", "mailto:x@y"};
    // Both values would fail as addresses. The address fields are blank and therefore skipped, so
    // the result must be success.
    Info badSecret;
    badSecret.SkellionSecret = "not a url";
    badSecret.QuorvelSecret = "::::";
    Info badComfy;
    badComfy.ComfyUIURL = "ftp://comfy";
    const Case cases[] = {
        {"http", veyra("http://veyra:8080/base/"), true},
        {"HTTPS upper case", veyra("HTTPS://veyra"), true},
        {"padded", veyra("  https://veyra  "), true},
        {"blank is skipped", veyra("   "), true},
        {"ftp", veyra("ftp://veyra"), false},
        {"no host", veyra("http:///path"), false},
        {"relative", veyra("veyra.local/path"), false},
        {"not a URL", veyra("http://exa mple"), false},
        {"bad list entry", badListEntry, false},
        {"bad ComfyUI address", badComfy, false},
        {"secrets are not examined", badSecret, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = validateServiceURLs(c.info);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            // The message is the same for every refused field and does not repeat the address.
            EXPECT_EQ(r.error().message(),
                      "core service URL must be an http or https URL with a host");
        }
    }
}

// Each push builds on the state left by the one before, so the order of the steps matters.
TEST(Store, MergesPushesWithoutEverClearing) {
    Info initial;
    initial.VeyraURL = "http://veyra-env";
    Store store(initial);
    // Holds copies, so that each entry shows the configuration at its own call and not the latest
    // one.
    std::vector<Info> hookCalls;
    store.OnUpdate([&](const Info& i) { hookCalls.push_back(i); });

    Info push;
    push.VeyraURL = "  http://veyra/  ";
    push.ComfyUIURL = " http://comfy/// ";
    push.OrrindelURL = "http://orrindel/";
    push.SkellionURL = "http://skellion";
    push.SkellionSecret = " s1 ";
    push.QuorvelURLs = {" http://q1 ", "", "http://q2"};
    push.QuorvelSecret = "q-secret";
    store.Set(push);
    Info got = store.Get();
    EXPECT_EQ(got.VeyraURL, "http://veyra/");
    EXPECT_EQ(got.ComfyUIURL, "http://comfy");
    EXPECT_EQ(got.OrrindelURL, "http://orrindel");
    EXPECT_EQ(got.SkellionSecret, "s1");
    EXPECT_EQ(got.QuorvelURLs, (Urls{"http://q1", "http://q2"}));
    // The push gave no single address; this one is the head of the cleaned list.
    EXPECT_EQ(got.QuorvelURL, "http://q1");
    EXPECT_EQ(got.QuorvelSecret, "q-secret");

    // Blank, slash-only and empty values keep what is stored.
    Info blank;
    blank.VeyraURL = "   ";
    blank.ComfyUIURL = "///";
    blank.QuorvelURLs = {};
    blank.SkellionSecret = "  ";
    store.Set(blank);
    got = store.Get();
    EXPECT_EQ(got.VeyraURL, "http://veyra/");
    EXPECT_EQ(got.ComfyUIURL, "http://comfy");
    EXPECT_EQ(got.QuorvelURLs, (Urls{"http://q1", "http://q2"}));
    EXPECT_EQ(got.SkellionSecret, "s1");

    // A single address replaces the whole list.
    Info single;
    single.QuorvelURL = " http://q3 ";
    store.Set(single);
    got = store.Get();
    EXPECT_EQ(got.QuorvelURLs, Urls{"http://q3"});
    EXPECT_EQ(got.QuorvelURL, "http://q3");

    // Every push calls the hook once with the whole merged configuration, empty ones too.
    store.Set(Info{});
    // Four pushes were made: the full one, the blank one, the single address and the empty one.
    // ASSERT ends the test on any other count, since the indexes below could run past the end.
    ASSERT_EQ(hookCalls.size(), 4u);
    EXPECT_EQ(hookCalls[0].VeyraURL, "http://veyra/");
    EXPECT_EQ(hookCalls[3].QuorvelURL, "http://q3");
    EXPECT_EQ(hookCalls[3].SkellionSecret, "s1");
}

TEST(Store, TheHookRunsOutsideTheLock) {
    Store store;
    int seen = 0;
    // Reading the store from the hook would deadlock if the hook ran under the lock.
    store.OnUpdate([&](const Info&) { seen += static_cast<int>(store.Get().VeyraURL.size()); });
    Info push;
    push.VeyraURL = "http://v";
    store.Set(push);
    EXPECT_EQ(seen, 8);
}

// The client is built before any push and must still follow later ones, because it keeps the
// source function and not an address. With a list pushed, that source yields the first entry.
TEST(QuorvelClient, ReadsTheStoresAddressAtEachCall) {
    Store store;
    QuorvelClient client("secret", [&store] { return store.Get().QuorvelURL; });
    EXPECT_EQ(client.baseURL(), "");
    Info push;
    push.QuorvelURLs = {"http://q1", "http://q2"};
    store.Set(push);
    EXPECT_EQ(client.baseURL(), "http://q1");
    EXPECT_EQ(client.secret(), "secret");
}

// The parts of a response that the tests compare, copied out so that they outlive the request and
// its io_context.
struct Reply {
    unsigned status;
    std::string contentType;
    std::string body;
};

Reply push(const http::Handler& h, const char* authHeader, std::string body) {
    http::Headers headers;
    // nullptr leaves the header out, whereas "" sends it empty; the refusal cases need both.
    if (authHeader) headers.add("X-Internal-Auth", authHeader);
    http::Request req("PUT", "/api/core-services/internal", headers);
    req.setBody(std::move(body));
    asio::io_context ioc;
    // The handler takes the request by reference, so req must live until the coroutine has ended.
    // run() returns once no work is left, after which get() yields the response or rethrows what
    // the handler threw.
    auto fut = asio::co_spawn(ioc, h(req), asio::use_future);
    ioc.run();
    auto res = fut.get();
    return {res.status, std::string(res.headers.get("Content-Type")), res.body};
}

constexpr const char* kUnauthorized = "{\"error\":\"internal service authentication required\"}\n";
constexpr const char* kBadJson = "{\"error\":\"invalid JSON body\"}\n";
constexpr const char* kBadUrl =
    "{\"error\":\"core service URL must be an http or https URL with a host\"}\n";

TEST(PushHandler, RefusesBadSecretsAndBodiesWithoutStoringAnything) {
    Store store;
    int hookCalls = 0;
    store.OnUpdate([&](const Info&) { ++hookCalls; });
    // With no secret configured even an empty header must be refused, although the two strings are
    // equal.
    const auto unsetSecret = Handler("", store);
    const auto h = Handler("s3cret", store);
    struct Case {
        const char* name;
        const http::Handler* handler;
        const char* auth;
        std::string body;
        unsigned status;
        const char* reply;
    };
    // The oversized body is well-formed JSON of 4130 bytes, so only the 4096-byte limit can refuse
    // it. The "s3cret " row has just one trailing space too many, so the header must be compared
    // without trimming.
    const Case cases[] = {
        {"secret unset, empty header", &unsetSecret, "", "{}", 401, kUnauthorized},
        {"secret unset, any header", &unsetSecret, "anything", "{}", 401, kUnauthorized},
        {"header missing", &h, nullptr, "{}", 401, kUnauthorized},
        {"wrong secret", &h, "s3cret ", "{}", 401, kUnauthorized},
        {"prefix of the secret", &h, "s3cre", "{}", 401, kUnauthorized},
        {"not JSON", &h, "s3cret", "veyraUrl=http://v", 400, kBadJson},
        {"empty body", &h, "s3cret", "", 400, kBadJson},
        {"wrong type", &h, "s3cret", R"({"quorvelUrls":"http://q"})", 400, kBadJson},
        {"not an object", &h, "s3cret", R"(["http://v"])", 400, kBadJson},
        {"over 4096 bytes",
         &h,
         "s3cret",
         R"({"veyraUrl":"http://v","x":")" + std::string(4100, 'a') + "\"}",
         400,
         kBadJson},
        {"ftp address",
         &h,
         "s3cret",
         R"({"veyraUrl":"ftp://veyra","comfyUiUrl":"http://c"})",
         400,
         kBadUrl},
        {"bad list entry",
         &h,
         "s3cret",
         R"({"quorvelUrls":["http://q"," nohost "]})",
         400,
         kBadUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = push(*c.handler, c.auth, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
        EXPECT_EQ(r.body, c.reply);
    }
    // The refused pushes share one store, so a field stored or a hook called by any of them shows
    // here. The ftp row carries a valid comfyUiUrl beside the bad address: a push is refused
    // whole, not field by field.
    EXPECT_EQ(hookCalls, 0);
    const Info got = store.Get();
    EXPECT_EQ(got.VeyraURL, "");
    EXPECT_EQ(got.ComfyUIURL, "");
    EXPECT_TRUE(got.QuorvelURLs.empty());
}

TEST(PushHandler, StoresAndEchoesWithoutSecrets) {
    Info initial;
    initial.VeyraURL = "http://veyra-env";
    // With no Quorvel address given, normalising leaves the list empty, which the reply writes as
    // null.
    Store store(normalizeInfo(initial));
    const auto h = Handler("s3cret", store);

    // Before any Quorvel push the list is null and the single address empty.
    auto r = push(h, "s3cret", "{}");
    EXPECT_EQ(r.status, 200u);
    // orrindelUrl appears even when empty, while an empty comfyUiUrl or skellionUrl is left out.
    EXPECT_EQ(
        r.body,
        R"({"info":{"veyraUrl":"http://veyra-env","orrindelUrl":"","quorvelUrl":"","quorvelUrls":null},"ok":true})"
        "\n");

    // One body tries several rules at once: "VEYRAURL" matches in spite of its case, "unknown" is
    // ignored, null leaves orrindelUrl as it was, and reading ends at the closing brace.
    r = push(h,
             "s3cret",
             R"({"VEYRAURL":"http://veyra/","comfyUiUrl":"http://comfy///","skellionSecret":"sk",)"
             R"("quorvelSecret":"qs","quorvelUrls":[" http://q1 ","","http://q2"],"unknown":1,)"
             R"("orrindelUrl":null})"
             "trailing text is never read");
    EXPECT_EQ(r.status, 200u);
    // The whole body is compared, so either pushed secret appearing anywhere in it would fail the
    // test.
    EXPECT_EQ(r.body,
              R"({"info":{"veyraUrl":"http://veyra/","comfyUiUrl":"http://comfy","orrindelUrl":"",)"
              R"("quorvelUrl":"http://q1","quorvelUrls":["http://q1","http://q2"]},"ok":true})"
              "\n");
    EXPECT_EQ(store.Get().SkellionSecret, "sk");
    EXPECT_EQ(store.Get().QuorvelSecret, "qs");

    r = push(h, "s3cret", R"({"quorvelUrls":[]})");
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
    // An empty list clears nothing: the addresses of the previous push are still in the reply.
    EXPECT_NE(r.body.find(R"("quorvelUrls":["http://q1","http://q2"])"), std::string::npos);
    EXPECT_EQ(store.Get().SkellionSecret, "sk");
}

}  // namespace
}  // namespace wgk::coreconfig
