// The settings operation: a session reads the owner's approval settings, or changes the grant
// mode and the length of a remembered approval, or clears the remembered approval. A change
// that loosens the owner's protection needs the owner's confirmation; every change is a
// compare-and-swap against the settings read at the start.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-core/dispatch.hpp"
#include "ct-core/settings.hpp"

namespace ct::core {

// Writes `next` if the settings are still `expected`. A concurrent change fails with "the
// settings changed during the operation" after tightening `grants` (when given) to what is
// stored now; a write failure is "Internal error: …".
base::Status apply_settings_change(const std::filesystem::path& data_dir, const Settings& expected,
                                   const Settings& next, SessionGrants* grants);

boost::asio::awaitable<DispatchResult> run_settings(DispatchContext& context, const base::json::Json& params);

}  // namespace ct::core
