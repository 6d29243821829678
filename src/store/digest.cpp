#include "store/digest.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <openssl/evp.h>

#include "base/hex.hpp"
#include "json/canonical.hpp"
#include "json/writer.hpp"
#include "postgres/rows.hpp"
#include "postgres/tx.hpp"
#include "store/detail/array_text.hpp"
#include "store/kinds.hpp"
#include "store/records.hpp"

namespace wgk::store {

namespace {

constexpr int kPageRows = 10000;

// Every kind's row is read in one column set: its members from column 0 on, as writeRowJson
// reads them, padded to the widest kind, then the kind's place and the owning list.
constexpr std::size_t kWidth = std::max({std::size(ListKind::kMembers),
                                         std::size(FieldKind::kMembers),
                                         std::size(ItemKind::kMembers),
                                         std::size(ValueKind::kMembers)});
constexpr int kKindColumn = static_cast<int>(kWidth);
constexpr int kOwnerColumn = kKindColumn + 1;

struct KindLine {
    std::string_view name;
    void (*write)(json::Writer&, const postgres::Rows&, int);
};

// In line order; the cursor gives each row's place here.
constexpr KindLine kKinds[] = {
    {"list", &writeRowJson<ListKind>},
    {"field", &writeRowJson<FieldKind>},
    {"item", &writeRowJson<ItemKind>},
    {"value", &writeRowJson<ValueKind>},
};

// The kind's members as the sync reads them (NULL defaults applied), all as text so that the
// kinds line up in one UNION; the text of a number or flag is the same either way.
template <class K>
std::string columnsOf(std::string_view alias) {
    std::string s;
    std::size_t c = 0;
    for (const MemberInfo& m : K::kMembers) {
        std::string e = std::string(alias) + "." + std::string(m.column);
        if (!m.nullAs.empty()) e = "COALESCE(" + e + ", " + std::string(m.nullAs) + ")";
        s += e + "::text AS c" + std::to_string(c) + ", ";
        ++c;
    }
    for (; c < kWidth; ++c) s += "NULL::text AS c" + std::to_string(c) + ", ";
    return s;
}

std::string declareDigestRows() {
    // A value belongs to its item's list: that is how a device files it.
    std::string sql = "DECLARE wgk_digest NO SCROLL CURSOR FOR SELECT * FROM (";
    sql += "SELECT " + columnsOf<ListKind>("l") + "0 AS kind, l.id AS owner FROM " +
           std::string(ListKind::kTable) + " l WHERE l.id = ANY($1::text[])";
    sql += " UNION ALL SELECT " + columnsOf<FieldKind>("f") + "1, f.listid FROM " +
           std::string(FieldKind::kTable) + " f WHERE f.listid = ANY($1::text[])";
    sql += " UNION ALL SELECT " + columnsOf<ItemKind>("i") + "2, i.listid FROM " +
           std::string(ItemKind::kTable) + " i WHERE i.listid = ANY($1::text[])";
    sql += " UNION ALL SELECT " + columnsOf<ValueKind>("v") + "3, i.listid FROM " +
           std::string(ValueKind::kTable) + " v JOIN " + std::string(ItemKind::kTable) +
           " i ON i.id = v.itemid WHERE i.listid = ANY($1::text[])";
    sql += ") r ORDER BY r.kind, r.c0 COLLATE \"C\"";
    return sql;
}

// Set before the cursor's first statement. The cursor is read to its end, so it is planned
// for all its rows, not for a few first ones.
constexpr std::string_view kSnapshot =
    "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY; "
    "SET LOCAL cursor_tuple_fraction = 1";

base::Error hashError() {
    return base::makeError("digest: SHA-256 failed");
}

}  // namespace

void DigestHash::Free::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

DigestHash::DigestHash() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

base::Result<void> DigestHash::addRow(std::string_view kind, std::string_view rowJson) {
    line_.assign(kind);
    line_ += '\t';
    if (auto r = json::appendCanonicalJson(line_, rowJson); !r) return r;
    line_ += '\n';
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), line_.data(), line_.size()) == 1;
    ++rows_;
    return {};
}

base::Result<std::string> DigestHash::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest, &size) == 1;
    if (!ok_) return hashError();
    ok_ = false;
    return base::hexEncode(std::span(digest, size));
}

asio::awaitable<base::Result<std::vector<ListDigest>>> digestLists(
    postgres::Pool& pool, std::span<const std::string> listIds) {
    static const std::string declare = declareDigestRows();
    static const std::string fetch =
        "FETCH FORWARD " + std::to_string(kPageRows) + " FROM wgk_digest";

    // One hash per distinct id; the answers repeat it where the id repeats.
    boost::unordered_flat_map<std::string_view, std::size_t> slotOf;
    std::vector<DigestHash> hashes;
    std::vector<bool> found;
    detail::ArrayText ids;
    for (const std::string& id : listIds) {
        if (slotOf.try_emplace(id, hashes.size()).second) {
            hashes.emplace_back();
            found.push_back(false);
            ids.text(id);
        }
    }
    postgres::Params params;
    params.add(ids.finish());

    json::Writer w;
    std::string rowJson;
    const postgres::TxCallback read = [&](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
        if (auto set = co_await tx.execScript(kSnapshot); !set) co_return set;
        if (auto declared = co_await tx.exec(declare, params); !declared) {
            co_return declared.error();
        }
        const postgres::Params none;
        for (;;) {
            auto page = co_await tx.exec(fetch, none);
            if (!page) co_return page.error();
            for (int r = 0; r < page->size(); ++r) {
                const auto owner = slotOf.find(page->text(r, kOwnerColumn));
                const std::string_view kindText = page->text(r, kKindColumn);
                if (owner == slotOf.end() || kindText.size() != 1 || kindText[0] < '0' ||
                    kindText[0] > '3') {
                    co_return base::makeError("digest: unexpected row");
                }
                const std::size_t k = static_cast<std::size_t>(kindText[0] - '0');
                if (k == 0) found[owner->second] = true;
                // take() leaves the writer fresh, so no comma goes before the next row.
                w.str() = std::move(rowJson);
                w.str().clear();
                kKinds[k].write(w, *page, r);
                rowJson = w.take();
                auto added = hashes[owner->second].addRow(kKinds[k].name, rowJson);
                if (!added) co_return added;
            }
            if (page->size() < kPageRows) break;
        }
        co_return base::Result<void>{};
    };
    auto done = co_await postgres::WithTx(&pool, read);
    if (!done) co_return done.error();

    std::vector<std::string> digests(hashes.size());
    for (std::size_t s = 0; s < hashes.size(); ++s) {
        if (!found[s]) continue;
        auto d = hashes[s].finish();
        if (!d) co_return d.error();
        digests[s] = std::move(*d);
    }
    std::vector<ListDigest> out;
    out.reserve(listIds.size());
    for (const std::string& id : listIds) {
        const std::size_t s = slotOf.at(id);
        out.push_back({id, found[s], found[s] ? hashes[s].rows() : 0, digests[s]});
    }
    co_return out;
}

}  // namespace wgk::store
