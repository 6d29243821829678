/*
 * Checks the sync decoder, the timestamp rules and the slot queue without a database. The decoder
 * is held against two references: the project's record decoder for single records, and its own
 * result on a whole body when the same text arrives in pieces. Tables of cases cover the envelope,
 * the error texts and the time arithmetic, with a trace naming the case that failed. The slot test
 * drives an io_context by hand, step by step, so that it can look at waiting coroutines between
 * the steps.
 */
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "json/decode.hpp"
#include "store/records.hpp"
#include "sync/request.hpp"
#include "sync/slots.hpp"
#include "sync/timestamps.hpp"

namespace wgk::sync {
namespace {

// The sync decoder must follow the same rules as the project's record decoder; each record
// body goes through both, and the outcomes must agree.
TEST(DecodeSyncRequest, RecordsFollowTheProjectDecodingRules) {
    // No expected results are written here, because json::decode supplies them. The bodies mix key
    // case, repeated keys, nulls, times as strings or fractions, wrong types and unknown members.
    // One is an ordinary literal rather than a raw one, since it needs a real 0xff byte in the
    // text.
    const char* const listBodies[] = {
        R"({"id":"l1","name":"A","createdAt":10,"updatedAt":"20","isDeleted":true})",
        R"({"ID":"l1","NAME":"A","UpdatedAt":1.5e1})",
        R"({"id":"a","id":"b","name":"x","name":null})",
        R"({"updatedAt":5,"updatedAt":null})",
        R"({"name":"a\"b\\c\u00e9\u2028"})",
        "{\"name\":\"bad \xff byte\"}",
        R"({"na\u006de":"escaped key"})",
        R"({"id":"k","extra":{"deep":[1,{"x":null}]},"more":[[]]})",
        R"({"isDeleted":1})",
        R"({"isDeleted":"true"})",
        R"({"name":5})",
        R"({"updatedAt":" 5"})",
        R"({"updatedAt":true})",
        R"({"updatedAt":[1]})",
        R"({"createdAt":-1.5,"updatedAt":"15.9"})",
        R"({"createdAt":1e30})",
        R"({"id":{"x":1}})",
        "null",
    };
    for (const char* body : listBodies) {
        SCOPED_TRACE(body);
        const std::string req = std::string(R"({"lists":[)") + body + "]}";
        SyncRequest got;
        const auto r = decodeSyncRequest(req, got);
        store::List want;
        const auto w = json::decode(std::string_view(body), want);
        // Both decoders rejecting a body counts as agreement, and the messages are not compared.
        // The check must stop the test on a mismatch, because the lines below read both results.
        ASSERT_EQ(r.has_value(), w.has_value()) << (r ? "" : r.error().message());
        if (!r) continue;
        ASSERT_EQ(got.lists.size(), 1u);
        const SyncList& l = got.lists[0];
        EXPECT_EQ(l.id, want.id);
        EXPECT_EQ(l.name, want.name);
        // The project's record wraps its times in a type with an ms member, while the sync record
        // holds the plain number.
        EXPECT_EQ(l.createdAt, want.createdAt.ms);
        EXPECT_EQ(l.updatedAt, want.updatedAt.ms);
        EXPECT_EQ(l.isDeleted, want.isDeleted);
    }

    // The parentheses mark two adjacent literals as one body, not two entries with a comma
    // forgotten. The order 9223372036854775808 is one past the largest 64-bit signed value, so it
    // tests how both sides treat overflow.
    const char* const fieldBodies[] = {
        (R"({"id":"f","name":"n","fieldType":"NUMBER","fieldOptions":"{}","alignment":"end",)"
         R"("listId":"l","order":3,"createdAt":1,"updatedAt":2,"isDeleted":false})"),
        R"({"order":2.5})",
        R"({"order":"2"})",
        R"({"order":9223372036854775808})",
        R"({"order":-4,"fieldtype":"x","LISTID":"y"})",
    };
    for (const char* body : fieldBodies) {
        SCOPED_TRACE(body);
        const std::string req = std::string(R"({"fields":[)") + body + "]}";
        SyncRequest got;
        const auto r = decodeSyncRequest(req, got);
        store::Field want;
        const auto w = json::decode(std::string_view(body), want);
        ASSERT_EQ(r.has_value(), w.has_value()) << (r ? "" : r.error().message());
        if (!r) continue;
        // A missing record makes at() throw and fail the test, where plain indexing would read
        // past the end.
        const SyncField& f = got.fields.at(0);
        EXPECT_EQ(f.id, want.id);
        EXPECT_EQ(f.name, want.name);
        EXPECT_EQ(f.fieldType, want.fieldType);
        EXPECT_EQ(f.fieldOptions, want.fieldOptions);
        EXPECT_EQ(f.alignment, want.alignment);
        EXPECT_EQ(f.listId, want.listId);
        EXPECT_EQ(f.order, want.order);
        EXPECT_EQ(f.createdAt, want.createdAt.ms);
        EXPECT_EQ(f.updatedAt, want.updatedAt.ms);
        EXPECT_EQ(f.isDeleted, want.isDeleted);
    }
}

TEST(DecodeSyncRequest, ReadsTheRequestEnvelope) {
    // The four counts are filled by position as lists, fields, items and values. For a case with
    // ok false, nothing after ok is looked at.
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::int64_t lastSync;
        std::size_t lists, fields, items, values;
        std::string deviceId;
    };
    // In the long s case the bytes c5 bf are U+017F in UTF-8, which must match the "s" of "lists".
    // A hex escape swallows every hex digit after it, so it matters that the next letter, "t", is
    // not one.
    const Case cases[] = {
        {"empty object", "{}", true, 0, 0, 0, 0, 0, ""},
        {"null body is an empty request", "null", true, 0, 0, 0, 0, 0, ""},
        {"every kind",
         R"({"lastSyncTimestamp":"1700000000000","lists":[{}],"fields":[{},{}],)"
         R"("items":[{}],"itemValues":[{},{},{}],"deviceId":"dev"})",
         true,
         1700000000000,
         1,
         2,
         1,
         3,
         "dev"},
        {"keys ignore case",
         R"({"LISTS":[{}],"itemvalues":[{}],"DeviceID":"d"})",
         true,
         0,
         1,
         0,
         0,
         1,
         "d"},
        {"long s folds to s", "{\"li\xc5\xbfts\":[{}]}", true, 0, 1, 0, 0, 0, ""},
        {"later array replaces earlier",
         R"({"lists":[{},{}],"lists":[{}]})",
         true,
         0,
         1,
         0,
         0,
         0,
         ""},
        {"null array keeps the earlier", R"({"lists":[{}],"lists":null})", true, 0, 1, 0, 0, 0, ""},
        {"null element is an empty record", R"({"items":[null,{}]})", true, 0, 0, 0, 2, 0, ""},
        {"null time reads 0",
         R"({"lastSyncTimestamp":5,"lastSyncTimestamp":null})",
         true,
         0,
         0,
         0,
         0,
         0,
         ""},
        {"unknown members skipped",
         R"({"x":{"lists":[1]},"y":[{"a":[]}],"lists":[{"q":{}}]})",
         true,
         0,
         1,
         0,
         0,
         0,
         ""},
        {"text after the value is ignored", "{} trailing", true, 0, 0, 0, 0, 0, ""},
        {"array body", "[]", false, 0, 0, 0, 0, 0, ""},
        {"empty body", "  ", false, 0, 0, 0, 0, 0, ""},
        {"broken JSON", R"({"lists":[{)", false, 0, 0, 0, 0, 0, ""},
        {"lists not an array", R"({"lists":{}})", false, 0, 0, 0, 0, 0, ""},
        {"element not an object", R"({"lists":[1]})", false, 0, 0, 0, 0, 0, ""},
        {"device id not a string", R"({"deviceId":5})", false, 0, 0, 0, 0, 0, ""},
        {"unreadable last sync", R"({"lastSyncTimestamp":"yesterday"})", false, 0, 0, 0, 0, 0, ""},
        {"U+0000 cannot be stored", R"({"lists":[{"id":"a\u0000b"}]})", false, 0, 0, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRequest got;
        const auto r = decodeSyncRequest(c.body, got);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (!r) {
            // Every rejected body in the table must carry the invalid code, whether the JSON is
            // broken, a type is wrong or the text cannot be stored.
            EXPECT_EQ(r.error().code(), base::Errc::kInvalid);
            continue;
        }
        // The decoder hands on the time as sent: the string "1700000000000" gives that number,
        // with no clamping. Turning seconds into milliseconds and limiting the future is left to
        // normalizeTimestamp.
        EXPECT_EQ(got.lastSyncTimestamp, c.lastSync);
        EXPECT_EQ(got.lists.size(), c.lists);
        EXPECT_EQ(got.fields.size(), c.fields);
        EXPECT_EQ(got.items.size(), c.items);
        EXPECT_EQ(got.itemValues.size(), c.values);
        EXPECT_EQ(got.deviceId, c.deviceId);
    }
}

TEST(DecodeSyncRequest, ErrorsNameTheMemberAndRecordAtFault) {
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    // A message is a path followed by the reason. Indexes count from 0, so a fault in the second
    // field reads "fields: [1]: order:". A fault in a root key has no path at all.
    const Case cases[] = {
        {"member value",
         R"({"fields":[{},{"order":"1"}]})",
         "fields: [1]: order: want a JSON number, got string"},
        {"U+0000 in a value",
         R"({"lists":[{"name":"a\u0000"}]})",
         "lists: [0]: name: string holds U+0000, which cannot be stored"},
        // A key is no member yet: neither the record's first key nor one after a member may
        // borrow a member's name.
        {"U+0000 in a record's first key",
         R"({"items":[{"a\u0000":1}]})",
         "items: [0]: string holds U+0000, which cannot be stored"},
        {"U+0000 in a key after a member",
         R"({"items":[{"id":"x","a\u0000":1}]})",
         "items: [0]: string holds U+0000, which cannot be stored"},
        {"U+0000 in a root key after a member",
         R"({"deviceId":"d","k\u0000":1})",
         "string holds U+0000, which cannot be stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRequest got;
        const auto r = decodeSyncRequest(c.body, got);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
    }
}

// Every member of every record, one record per line.
std::string dump(const SyncRequest& req) {
    // The result serves comparison alone: two requests that decoded alike give the same text, so
    // one string check covers every member and a mismatch prints both sides.
    std::string out =
        std::to_string(req.lastSyncTimestamp) + " " + std::string(req.deviceId) + "\n";
    const auto records = [&out](const auto& all) {
        for (auto r : all) {
            store::forEachMember(r, [&out](const store::MemberInfo& m, const auto& v) {
                out.append(m.key).push_back('=');
                // Text members are appended as they are and the rest go through to_string, so a
                // bool shows as 0 or 1. A new member type that is neither text nor a number would
                // fail to compile here.
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::string_view>) {
                    out.append(v);
                } else {
                    out += std::to_string(v);
                }
                out.push_back(';');
            });
            out.push_back('\n');
        }
    };
    records(req.lists);
    records(req.fields);
    records(req.items);
    records(req.itemValues);
    return out;
}

// The network splits a body anywhere: inside a key, a string, an escape, a UTF-8 sequence or a
// number. Each piece is gone after its call, so a view left pointing into one shows under ASan.
TEST(DecodeSyncRequest, PiecesDecodeAsTheWholeBody) {
    // The first body is accepted and holds most kinds of value, with text after its end. The
    // others probe bad UTF-8, U+0000 in a value and in a key, a number beyond 64 bits, a lone
    // surrogate, a body cut short, blank and empty text, and a root that is no object.
    const std::string bodies[] = {
        R"({"lastSyncTimestamp":1700000000123,"deviceId":"dev-\u00e9","lists":[{"id":"l1",)"
        R"("name":"caf\u00e9 \"q\"","createdAt":"2024-01-02T03:04:05Z","updatedAt":17e11,)"
        R"("isDeleted":false}],"fields":[{"id":"f1","listId":"l1","order":-12,"fieldOptions":)"
        R"("{\"a\":[1,2]}","unknown":{"x":[1,{"y":2}]}}],"items":[null,{"ID":"i1","listid":"l1"}],)"
        R"("itemValues":[{"id":"v1","itemId":"i1","fieldId":"f1","value":"\ud83d\ude00 emoji",)"
        R"("updatedAt":1700000000999}]} trailing text)",
        "{\"lists\":[{\"id\":\"bad \xff\xfe utf8\",\"name\":\"\xe2\x82\xac\"}]}",
        R"({"itemValues":[{"value":"a\u0000b"}]})",
        R"({"items":[{"a\u0000":1}]})",
        R"({"lastSyncTimestamp":12345678901234567890})",
        R"({"\ude00":1})",
        R"({"lists":[{"id":)",
        "  \r\n ",
        "",
        "17",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        SyncRequest whole;
        const auto w = decodeSyncRequest(body, whole);
        for (std::size_t piece = 1; piece <= 9; ++piece) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            SyncRequest got;
            // A length of 0 is what the route passes for a body whose length it could not read, so
            // decoding must not depend on knowing the size.
            SyncDecoder decoder(got, 0);
            // For the empty body this loop does not run, and finish alone has to give the same
            // outcome as decoding the whole text.
            for (std::size_t at = 0; at < body.size(); at += piece) {
                std::string transient = body.substr(at, piece);
                decoder.feed(transient);
                // Overwrites the piece while its memory is still valid. A view kept into it would
                // then show "#" in the dump, even in a build without ASan.
                transient.assign(transient.size(), '#');
            }
            const auto r = decoder.finish();
            ASSERT_EQ(r.has_value(), w.has_value());
            if (!r) {
                // The JSON parser may name a fault differently when its text is split (a lone
                // surrogate escape: "leading" or "trailing"); every other error is the same.
                const bool parserFault = r.error().message().starts_with("invalid JSON: ") &&
                                         w.error().message().starts_with("invalid JSON: ");
                if (!parserFault) {
                    EXPECT_EQ(r.error().message(), w.error().message());
                }
                // After a failure the partly filled request is not compared, so its contents are
                // left open.
                continue;
            }
            EXPECT_EQ(dump(got), dump(whole));
        }
    }
}

TEST(NormalizeTimestamp, SecondsFallbackAndFutureClamp) {
    constexpr std::int64_t now = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::int64_t skew;
        std::int64_t raw, fallback, want;
    };
    // Just below the threshold, 999'999'999'999 counts as seconds and becomes 999'999'999'999'000,
    // far in the future, so it is clamped to now. One more is read as milliseconds, a moment in
    // 2001, and stays. The first case shows that a fallback is returned even when it lies 5000 ms
    // past the allowed time.
    const Case cases[] = {
        {"zero takes the fallback unclamped", 0, 0, now + 5000, now + 5000},
        {"negative takes the fallback", 0, -7, 42, 42},
        {"milliseconds in the past stay", 0, now - 10, 0, now - 10},
        {"seconds become milliseconds", 0, 1'600'000'000, 0, 1'600'000'000'000},
        {"just below the threshold is seconds", 0, 999'999'999'999, 0, now},
        {"the threshold itself is milliseconds", 0, 1'000'000'000'000, 0, 1'000'000'000'000},
        {"an hour ahead is clamped to now", 0, now + 3'600'000, 0, now},
        {"within the skew stays", 60000, now + 30'000, 0, now + 30'000},
        {"past the skew is clamped to it", 60000, now + 120'000, 0, now + 60'000},
        {"negative skew counts as 0", -5000, now + 1, 0, now},
        {"huge skew does not wrap", std::numeric_limits<std::int64_t>::max(), now + 1, 0, now + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case lists the skew first, while the function takes it last, after now.
        EXPECT_EQ(normalizeTimestamp(c.raw, c.fallback, now, c.skew), c.want);
    }
}

TEST(NormalizeTimestamp, EntityTimesNeverGoBackwards) {
    constexpr std::int64_t now = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::int64_t created, updated, wantCreated, wantUpdated;
    };
    // A future creation time is clamped to now before it stands in for the missing update, so both
    // come out as now. An update at now - 20 with a creation at now - 10 is raised to now - 10.
    const Case cases[] = {
        {"no times: now for both", 0, 0, now, now},
        {"only a creation time", now - 50, 0, now - 50, now - 50},
        {"future creation, no update", now + 9'999'999, 0, now, now},
        {"update before creation", now - 10, now - 20, now - 10, now - 10},
        {"both in seconds", 1'600'000'000, 1'600'000'001, 1'600'000'000'000, 1'600'000'001'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [created, updated] = normalizeEntityTimestamps(c.created, c.updated, now, 0);
        EXPECT_EQ(created, c.wantCreated);
        EXPECT_EQ(updated, c.wantUpdated);
    }
}

TEST(SyncSlots, TheFifthWaitsAndACancelledWaiterTakesNothing) {
    asio::io_context ioc;
    SyncSlots slots(4);
    std::vector<SyncSlot> held;
    // The coroutine reaches its captures through this closure object, so the closure must be a
    // named variable that outlives the run. Spawning a temporary lambda would leave the coroutine
    // with a dangling reference.
    auto take = [&]() -> asio::awaitable<void> { held.push_back(co_await slots.acquire()); };
    for (int i = 0; i < 4; ++i) asio::co_spawn(ioc, take(), asio::detached);
    // Returns once all four coroutines have ended. Their slots stay taken because they were moved
    // into held.
    ioc.run();
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(slots.available(), 0u);

    // Three states matter: empty means still waiting, false means resumed without a slot, and true
    // means resumed with one.
    std::optional<bool> cancelledGot;
    asio::cancellation_signal cancel;
    auto waitCancelled = [&]() -> asio::awaitable<void> {
        auto s = co_await slots.acquire();
        cancelledGot = static_cast<bool>(s);
    };
    // Spawned before the fifth, so that a slot handed out carelessly would go to this cancelled
    // waiter first.
    asio::co_spawn(
        ioc, waitCancelled(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    std::optional<bool> fifthGot;
    auto waitFifth = [&]() -> asio::awaitable<void> {
        auto s = co_await slots.acquire();
        fifthGot = static_cast<bool>(s);
    };
    asio::co_spawn(ioc, waitFifth(), asio::detached);
    // The earlier run left the context stopped for want of work, and without a restart poll would
    // return at once and start neither waiter.
    ioc.restart();
    // Poll runs what is ready and returns, whereas run could block while the two coroutines wait
    // for a slot.
    ioc.poll();
    EXPECT_FALSE(cancelledGot.has_value());
    EXPECT_FALSE(fifthGot.has_value());

    // A coroutine started by co_spawn reacts to terminal cancellation by default, so this type
    // gets through without further setup.
    cancel.emit(asio::cancellation_type::terminal);
    ioc.restart();
    ioc.poll();
    ASSERT_TRUE(cancelledGot.has_value());
    EXPECT_FALSE(*cancelledGot);
    EXPECT_FALSE(fifthGot.has_value());

    // The slot freed by the first sync goes to the waiter still queued, not to the cancelled one.
    held.erase(held.begin());
    ioc.restart();
    ioc.poll();
    ASSERT_TRUE(fifthGot.has_value());
    EXPECT_TRUE(*fifthGot);
    EXPECT_EQ(slots.available(), 1u);  // the fifth's own slot was given back when it ended
    held.clear();
    // With the vector cleared all four are back, which shows that the cancelled wait neither lost
    // a slot nor returned one it did not have.
    EXPECT_EQ(slots.available(), 4u);
}

}  // namespace
}  // namespace wgk::sync
