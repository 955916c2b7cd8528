// The remote identity and the device directory as the vault's private metadata keeps them.
// Unlike the wire records these refuse members they do not name, and read from an object or
// from an array of exactly their member count. A stored record that fails to read is never
// repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ct-records/device.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

// The `remote_identity` namespace.
struct Identity {
    std::uint32_t version = 1;
    std::string account;  // "unregistered:<device_id>" until the relay assigns one
    DeviceRecord local;
    Json identity;                // the identity key's metadata, kept unchanged
    std::optional<Json> quick;    // written as null when none
    std::optional<Json> strong;

    static constexpr std::string_view kName = "Identity";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static constexpr std::size_t kArrayRequired = 6;
    static std::span<const Member<Identity>> members();
    bool operator==(const Identity&) const = default;
};

// One device of the directory, stored as the two-element array [record, revoked].
struct DirectoryEntry {
    DeviceRecord record;
    bool revoked = false;
    bool operator==(const DirectoryEntry&) const = default;
};

template <>
struct Codec<DirectoryEntry> {
    static Result<DirectoryEntry> read(const Json& v, const ReadContext& ctx);
    static Json to_value(const DirectoryEntry& entry);
    static void write(const DirectoryEntry& entry, CompactWriter& w);
};

// The `remote_directory` namespace; entries keep the order in which they were written.
struct Directory {
    std::uint32_t version = 1;
    std::uint64_t revision = 0;
    std::string account;
    std::vector<DirectoryEntry> records;

    static constexpr std::string_view kName = "Directory";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static constexpr std::size_t kArrayRequired = 4;
    static std::span<const Member<Directory>> members();
    bool operator==(const Directory&) const = default;
};

// The `remote_directory_update` namespace: a directory change staged but not yet finished.
struct DirectoryJournal {
    std::string id;
    Directory old;
    Directory next;

    static constexpr std::string_view kName = "DirectoryJournal";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static constexpr std::size_t kArrayRequired = 3;
    static std::span<const Member<DirectoryJournal>> members();
    bool operator==(const DirectoryJournal&) const = default;
};

// The journal namespace's value (null pointer when the namespace is absent): absent or null is
// no pending change; an object or array is read as a journal; any other value fails.
Result<std::optional<DirectoryJournal>> read_directory_journal(const Json* value);

// Same length, and pairwise in order the same revoked flag and device records equal member by
// member, every JSON value by value (an integer never equals a floating-point number).
bool directory_records_equal(std::span<const DirectoryEntry> a, std::span<const DirectoryEntry> b);

}  // namespace ct::records
