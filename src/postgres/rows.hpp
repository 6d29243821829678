#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "base/error.hpp"

namespace wgk::postgres {

class Row;

/// The result of one statement, in text format. Owns the libpq result.
class Rows {
public:
    Rows() = default;
    explicit Rows(PGresult* res) : res_(res, Clear{}) {}

    int size() const { return res_ ? PQntuples(res_.get()) : 0; }
    bool empty() const { return size() == 0; }
    int columns() const { return res_ ? PQnfields(res_.get()) : 0; }
    /// Column index by name, or -1.
    int column(const char* name) const { return res_ ? PQfnumber(res_.get(), name) : -1; }

    bool isNull(int r, int c) const { return PQgetisnull(res_.get(), r, c) != 0; }
    /// The text of a cell; empty for NULL. Valid while this Rows lives.
    std::string_view text(int r, int c) const;
    /// A BIGINT/INTEGER cell; an error for NULL or a non-integer.
    base::Result<std::int64_t> int64(int r, int c) const;
    /// A BOOLEAN cell; an error for NULL or another type.
    base::Result<bool> boolean(int r, int c) const;

    /// Rows the command touched, from the command tag (INSERT/UPDATE/DELETE/SELECT ...).
    std::int64_t affected() const;
    /// The command tag, such as "INSERT 0 1" or "COMMIT".
    std::string_view commandTag() const;

    Row row(int r) const;

private:
    struct Clear {
        void operator()(PGresult* r) const { PQclear(r); }
    };
    // Shared so that Rows copies cheaply; the result is read-only.
    std::shared_ptr<PGresult> res_;

    friend class Row;
};

/// One row of a Rows; valid while the Rows it came from lives.
class Row {
public:
    Row(const Rows& rows, int r) : rows_(&rows), row_(r) {}

    bool isNull(int c) const { return rows_->isNull(row_, c); }
    std::string_view text(int c) const { return rows_->text(row_, c); }
    base::Result<std::int64_t> int64(int c) const { return rows_->int64(row_, c); }
    base::Result<bool> boolean(int c) const { return rows_->boolean(row_, c); }

private:
    const Rows* rows_;
    int row_;
};

}  // namespace wgk::postgres
