/*
 * Checks store::digestLists against digests worked out a second way, from the JSON that a first
 * sync sends. fromFirstSync sorts the reply's rows by list, kind and id, joins them into one
 * canonical text per list and hashes it; digests asks the store, and expectMatches compares the
 * two position by position. Both sides read the same tables at different moments, so a test must
 * not change rows between taking the reference and comparing.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/hex.hpp"
#include "json/canonical.hpp"
#include "store/digest.hpp"
#include "sync/testing/sync_fixture.hpp"

namespace wgk::sync {
namespace {

namespace bj = boost::json;

// The digests computed from what a first sync sends, as a device holding that reply would.
class ListDigestTest : public testing::SyncFixture {
protected:
    struct Reference {
        std::int64_t rows = 0;
        std::string digest;
    };

    std::map<std::string, Reference> fromFirstSync() {
        const bj::value reply = bj::parse(replyOf(std::nullopt, {}));
        const bj::object& o = reply.as_object();
        // For each list: its lines by kind, each kind's rows by id in byte order.
        std::map<std::string, std::array<std::map<std::string, std::string>, 4>> lines;
        // Filled by the items loop and read by the values loop, so the items must come first: a
        // value is filed under its item's list. An item absent from the reply makes at() throw.
        std::map<std::string, std::string> listOfItem;
        const auto add = [&](const std::string& list, int kind, const bj::object& row) {
            std::string canonical;
            EXPECT_TRUE(json::appendCanonicalJson(canonical, bj::serialize(row)));
            // std::string compares as unsigned bytes, so B2 sorts before a3 and a3 before b1,
            // whatever the database's collation. An id repeated within a kind would overwrite its
            // line and lower the row count.
            lines[list][kind][std::string(row.at("id").as_string())] = canonical;
        };
        for (const auto& l : o.at("lists").as_array()) {
            add(std::string(l.at("id").as_string()), 0, l.as_object());
        }
        for (const auto& f : o.at("fields").as_array()) {
            add(std::string(f.at("listId").as_string()), 1, f.as_object());
        }
        for (const auto& i : o.at("items").as_array()) {
            listOfItem[std::string(i.at("id").as_string())] = i.at("listId").as_string();
            add(std::string(i.at("listId").as_string()), 2, i.as_object());
        }
        for (const auto& v : o.at("itemValues").as_array()) {
            add(listOfItem.at(std::string(v.at("itemId").as_string())), 3, v.as_object());
        }
        static constexpr const char* kKinds[] = {"list", "field", "item", "value"};
        std::map<std::string, Reference> out;
        for (const auto& [list, kinds] : lines) {
            // Each row becomes its kind, a tab, the canonical JSON and a newline, with the list
            // itself first, then fields, items and values. Order and separators are part of what
            // is hashed, so changing one here changes the digest.
            std::string text;
            Reference ref;
            for (int k = 0; k < 4; ++k) {
                for (const auto& [id, row] : kinds[k]) {
                    text += std::string(kKinds[k]) + "\t" + row + "\n";
                    ++ref.rows;
                }
            }
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            EXPECT_EQ(EVP_Digest(text.data(), text.size(), md, &size, EVP_sha256(), nullptr), 1);
            // SHA-256 fills 32 bytes of md, as size reports, so the digest is 64 hex digits
            // without the unused rest of the buffer.
            ref.digest = base::hexEncode(std::span(md, size));
            out[list] = ref;
        }
        return out;
    }

    // A failed read gives an empty vector, so callers check the size before they index.
    std::vector<store::ListDigest> digests(const std::vector<std::string>& ids) {
        auto r = run(store::digestLists(pool(), ids));
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::vector<store::ListDigest>{};
    }

    void expectMatches(const std::map<std::string, Reference>& want,
                       const std::vector<std::string>& ids) {
        const auto got = digests(ids);
        ASSERT_EQ(got.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(ids[i]);
            EXPECT_EQ(got[i].listId, ids[i]);
            const auto it = want.find(ids[i]);
            // An id that the first sync didn't send must still be answered in its own place, so
            // the positions after it stay aligned with the request.
            if (it == want.end()) {
                EXPECT_FALSE(got[i].found);
                EXPECT_EQ(got[i].rows, 0);
                EXPECT_EQ(got[i].digest, "");
                continue;
            }
            EXPECT_TRUE(got[i].found);
            EXPECT_EQ(got[i].rows, it->second.rows);
            EXPECT_EQ(got[i].digest, it->second.digest);
        }
    }
};

TEST_F(ListDigestTest, CoversWhatAFirstSyncSendsOfTheList) {
    // Ids whose byte order differs from a linguistic one; a deleted field and item with values
    // still under them; defaults the reads fill in; text with every kind of escape.
    sql("INSERT INTO lists VALUES ('L', 'Caf\u00e9 \u2615 \"q\"', 1, 2, 0), "
        "('other', 'O', 1, 1, 0), ('gone', 'G', 1, 5, 1);"
        "INSERT INTO fields (id, name, fieldtype, fieldoptions, alignment, listid, \"order\", "
        "createdat, updatedat, isdeleted) VALUES "
        "('b1', 'B', 'TEXT', NULL, 'start', 'L', 2, 1, 1, 0), "
        "('B2', 'C', 'NUMBER', '{\"x\":1}', 'end', 'L', -1, 1, 1, 0), "
        "('a3', 'dead', 'TEXT', '', 'start', 'L', 0, 1, 9, 1), "
        "('fo', 'F', 'TEXT', '', 'start', 'other', 0, 1, 1, 0), "
        "('fg', 'F', 'TEXT', '', 'start', 'gone', 0, 1, 5, 1);"
        "INSERT INTO items VALUES ('i1', 'L', 3, 4, 0), ('I0', 'L', 3, 8, 1), "
        "('io', 'other', 1, 1, 0), ('ig', 'gone', 1, 5, 1);"
        "INSERT INTO item_values VALUES "
        "('v1', 'i1', 'b1', E'line\\nbreak\\t\"q\" \\\\ \\u0001 \\u001f </> \u00fc \U0001F600 "
        "\u2028', 7), "
        "('v_dead_field', 'i1', 'a3', 'x', 7), "
        "('V_dead_item', 'I0', 'B2', 'y', 7), "
        "('v_null', 'i1', 'B2', NULL, 7), "
        // Filed by its item: the item's list is where a device keeps it.
        "('v_cross', 'i1', 'fo', 'z', 7), "
        "('vo', 'io', 'fo', 'o', 1)");
    const auto want = fromFirstSync();
    // Pins the reference before it is trusted: one list, fields b1, B2 and a3, items i1 and I0,
    // and five values make 11. Deleted rows count, and v_cross counts here through i1 although its
    // field belongs to other, which leaves other with 4.
    ASSERT_EQ(want.at("L").rows, 1 + 3 + 2 + 5);
    ASSERT_EQ(want.at("other").rows, 1 + 1 + 1 + 1);
    expectMatches(want, {"L"});
    // A deleted list has its digest too: a device keeps its rows, hidden.
    expectMatches(want, {"gone"});
    // One read for all: request order, repeats and unknown ids answered in place.
    expectMatches(want, {"other", "nope", "L", "gone", "L", ""});
}

TEST_F(ListDigestTest, ChangesWithEachRowAndNotWithOtherLists) {
    sql("INSERT INTO lists VALUES ('L', 'N', 1, 2, 0), ('M', 'N', 1, 2, 0);"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
        "VALUES ('f', 'F', 'TEXT', 'L', 0, 1, 1);"
        "INSERT INTO items VALUES ('i', 'L', 1, 1, 0);"
        "INSERT INTO item_values VALUES ('v', 'i', 'f', 'a', 1)");
    const auto before = digests({"L", "M"});
    ASSERT_EQ(before.size(), 2u);
    // The changes pile up, and each new digest must differ from the ones before it, not just the
    // last. The first statement changes a value but not its updatedat, so a digest built on times
    // alone would fail. Only L has fields, items and values, so just the lists statement needs a
    // WHERE to spare M.
    const std::string changes[] = {
        "UPDATE item_values SET value = 'b'",
        "UPDATE item_values SET updatedat = 2",
        "UPDATE items SET isdeleted = 1",
        "UPDATE fields SET \"order\" = 1",
        "UPDATE lists SET name = 'n' WHERE id = 'L'",
        "DELETE FROM item_values",
    };
    std::set<std::string> seen = {before[0].digest};
    for (const auto& change : changes) {
        SCOPED_TRACE(change);
        sql(change);
        const auto after = digests({"L", "M"});
        ASSERT_EQ(after.size(), 2u);
        EXPECT_TRUE(seen.insert(after[0].digest).second);
        EXPECT_EQ(after[1].digest, before[1].digest);
    }
}

TEST_F(ListDigestTest, ReadsAListLargerThanOnePage) {
    sql("INSERT INTO lists VALUES ('L', 'N', 1, 2, 0);"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
        "VALUES ('f', 'F', 'TEXT', 'L', 0, 1, 1);"
        "INSERT INTO items SELECT 'i' || n, 'L', n, n, n % 2 FROM generate_series(1, 6000) n;"
        "INSERT INTO item_values SELECT 'v' || n, 'i' || n, 'f', 'value ' || n, n "
        "FROM generate_series(1, 6000) n");
    const auto want = fromFirstSync();
    // The list, its field, 6000 items and 6000 values make 12002. In byte order i10 comes before
    // i2, and items with odd n are deleted, so both rules are tested at size too.
    ASSERT_EQ(want.at("L").rows, 12002);
    expectMatches(want, {"L"});
}

}  // namespace
}  // namespace wgk::sync
