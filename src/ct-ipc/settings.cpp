/*
 * Checks requested grant settings and converts stored ones to and from JSON. The two check
 * functions answer a bad mode name or hour count with an error text picked by language. The JSON
 * reader does not call the hours check, so a caller that needs the range enforced must do so
 * itself.
 */
#include "ct-ipc/settings.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"

namespace ct::ipc {

ct::base::Result<GrantMode> requested_grant_mode(std::string_view name) {
    if (const auto mode = grant_mode_from_name(name))
        return *mode;
    return ct::base::Error::other(
        ct::i18n::pick_text("grant_mode 只能是 per_use / per_credential / per_session / remember",
                            "grant_mode must be one of per_use / per_credential / per_session / remember"));
}

ct::base::Status check_requested_remember_hours(double hours) {
    // The finite test is needed because NaN compares false against both bounds and would pass the
    // other two tests. The bounds themselves are allowed: 0 and 8760 pass, 8760.5 does not.
    if (!std::isfinite(hours) || hours < 0 || hours > kMaxRememberHours)
        return ct::base::Error::other(ct::i18n::pick_text("remember_hours 必须在 0~8760 之间（0 表示永久）",
                                                          "remember_hours must be between 0 and 8760 (0 = forever)"));
    return {};
}

using ct::base::Error;
using ct::base::json::RecordReader;

ct::base::Result<Settings> deserialize_settings_value(const Json& value, const ct::base::json::Document* doc) {
    CT_ASSIGN_OR_RETURN(const RecordReader r,
                        RecordReader::open(doc, value, "struct Settings",
                                           {"grant_mode", "remember_hours", "remember_until"}));
    Settings out;
    const Json* mode = r.get_present("grant_mode");
    if (!mode)
        return r.missing("grant_mode");
    auto read_mode = deserialize_grant_mode(*mode, doc);
    // The mode reader's error is wrapped so that the message names the field and struct, with the
    // reader's own text after the prefix.
    if (!read_mode.ok())
        return Error::invalid("invalid value for field `grant_mode` in struct Settings: " +
                              read_mode.error().message);
    out.grant_mode = *read_mode;
    CT_ASSIGN_OR_RETURN(out.remember_hours, r.f64("remember_hours"));
    CT_ASSIGN_OR_RETURN(out.remember_until, r.opt_f64("remember_until"));
    return out;
}

Json serialize_settings(const Settings& settings) {
    Json out = Json::object();
    out["grant_mode"] = serialize_grant_mode(settings.grant_mode);
    out["remember_hours"] = settings.remember_hours;
    // JSON has no number for infinity or NaN, so such a value is written as null, just like an
    // absent one.
    if (settings.remember_until && std::isfinite(*settings.remember_until))
        out["remember_until"] = *settings.remember_until;
    else
        out["remember_until"] = nullptr;
    return out;
}

}  // namespace ct::ipc
