/*
 * Ties the identity, directory and journal records to their JSON keys, one table row per member,
 * and reads and writes a directory entry by hand, since an entry is stored as a bare pair without
 * keys. A journal holds two whole directories and a directory holds a list of entries, so reading
 * one journal comes down to the entry codec here for each stored device.
 */
#include "ct-records/identity_records.hpp"

#include "ct-base/json_equal.hpp"

namespace ct::records {

std::span<const Member<Identity>> Identity::members() {
    // Static, because the returned span only points at the rows and they must outlive the call.
    // The six rows match `kArrayRequired` in the header, so adding or removing one means changing
    // that number too.
    static constexpr Member<Identity> table[] = {
        member<&Identity::version>("version"),
        member<&Identity::account>("account"),
        member<&Identity::local>("local"),
        member<&Identity::identity>("identity"),
        member<&Identity::quick, Rule::optional_null>("quick"),
        member<&Identity::strong, Rule::optional_null>("strong"),
    };
    return table;
}

Result<DirectoryEntry> Codec<DirectoryEntry>::read(const Json& v, const ReadContext& ctx) {
    static constexpr std::string_view kEntry = "DirectoryEntry";
    if (!v.is_array())
        return read_error::invalid_type(v, "struct " + std::string(kEntry));
    // The length is settled before `v[0]` and `v[1]` are touched: `[record]` alone fails with
    // "invalid length 1, expected struct DirectoryEntry with 2 elements".
    if (v.size() < 2)
        return read_error::too_few(v.size(), kEntry, 2);
    if (v.size() > 2)
        return read_error::too_many(v.size());
    DirectoryEntry entry;
    CT_ASSIGN_OR_RETURN(entry.record, Codec<DeviceRecord>::read(v[0], ctx));
    CT_ASSIGN_OR_RETURN(entry.revoked, Codec<bool>::read(v[1], ctx));
    return entry;
}

Json Codec<DirectoryEntry>::to_value(const DirectoryEntry& entry) {
    Json out = Json::array();
    out.push_back(Codec<DeviceRecord>::to_value(entry.record));
    out.push_back(entry.revoked);
    return out;
}

// Must give the same two values in the same order as `to_value`, because `read` tells them apart
// by position alone.
void Codec<DirectoryEntry>::write(const DirectoryEntry& entry, CompactWriter& w) {
    w.begin_array();
    Codec<DeviceRecord>::write(entry.record, w);
    w.boolean(entry.revoked);
    w.end_array();
}

std::span<const Member<Directory>> Directory::members() {
    static constexpr Member<Directory> table[] = {
        member<&Directory::version>("version"),
        member<&Directory::revision>("revision"),
        member<&Directory::account>("account"),
        member<&Directory::records>("records"),
    };
    return table;
}

std::span<const Member<DirectoryJournal>> DirectoryJournal::members() {
    static constexpr Member<DirectoryJournal> table[] = {
        member<&DirectoryJournal::id>("id"),
        member<&DirectoryJournal::old>("old"),
        member<&DirectoryJournal::next>("next"),
    };
    return table;
}

Result<std::optional<DirectoryJournal>> read_directory_journal(const Json* value) {
    if (value == nullptr || value->is_null())
        return std::optional<DirectoryJournal>();
    if (!value->is_object() && !value->is_array())
        return read_error::invalid_type(*value, "struct DirectoryJournal");
    CT_ASSIGN_OR_RETURN(DirectoryJournal journal, from_value<DirectoryJournal>(*value));
    return std::optional<DirectoryJournal>(std::move(journal));
}

bool directory_records_equal(std::span<const DirectoryEntry> a, std::span<const DirectoryEntry> b) {
    if (a.size() != b.size())
        return false;
    // The flags are compared first, so a differing pair ends the loop before either record is
    // turned into a value tree. Two empty lists are equal.
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The value form holds every member of the record, extras included.
        if (a[i].revoked != b[i].revoked ||
            !ct::base::json::same_json_value(to_value(a[i].record), to_value(b[i].record)))
            return false;
    }
    return true;
}

}  // namespace ct::records
