#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-ipc/records.hpp"

namespace ct::ipc {

using ct::base::Error;
using ct::base::Result;
using ct::base::json::Document;
using ct::base::json::RecordReader;
using ct::base::json::String;

namespace {

constexpr std::string_view kTag = "protection";
constexpr std::string_view kStatus = "struct variant ProtectionProbe::Status";

}  // namespace

// The tag is the member `op`, found wherever it stands in the object form and first in the
// array form; the Status variant's own members follow it in declaration order.
Result<ProtectionProbe> deserialize_protection_probe(std::string_view line) {
    CT_ASSIGN_OR_RETURN(const Document doc, ct::base::json::parse(line));
    return deserialize_protection_probe(doc);
}

Result<ProtectionProbe> deserialize_protection_probe(const Document& doc) {
    CT_ASSIGN_OR_RETURN(const RecordReader r,
                        RecordReader::open(&doc, doc.root(), kStatus, {"op", "protocol", "lang"}));
    const Json* tag = r.get("op");
    if (!tag)
        return Error::invalid("missing field `op` in ProtectionProbe");
    if (!tag->is_string())
        return Error::invalid("invalid type for field `op` in ProtectionProbe: expected a variant name");
    const auto& name = tag->get_ref<const String&>();
    if (std::string_view(name.data(), name.size()) != kTag)
        return Error::invalid("unknown variant, expected `protection`");
    // The unknown member's name is not repeated: it is input too.
    if (!r.unknown_members().empty())
        return Error::invalid("unknown field in " + std::string(kStatus) + ", expected `protocol` or `lang`");

    ProtectionProbe::Status status;
    CT_ASSIGN_OR_RETURN(status.protocol, r.u32("protocol"));
    CT_ASSIGN_OR_RETURN(status.lang, r.opt_str("lang"));
    return ProtectionProbe{status};
}

}  // namespace ct::ipc
