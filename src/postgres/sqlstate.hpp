#pragma once

#include <string_view>

/// PostgreSQL's error codes (SQLSTATE) that this service branches on or reports itself.
namespace wgk::postgres::sqlstate {

/// Also a cached plan whose result type changed ("cached plan must not change result type").
inline constexpr std::string_view kFeatureNotSupported = "0A000";
/// A NUL byte in text, which PostgreSQL's encodings cannot hold.
inline constexpr std::string_view kCharacterNotInRepertoire = "22021";
/// A statement in a transaction that already failed.
inline constexpr std::string_view kInFailedSqlTransaction = "25P02";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";

}  // namespace wgk::postgres::sqlstate
