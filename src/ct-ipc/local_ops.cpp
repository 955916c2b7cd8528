/*
 * Finds an operation's index by scanning the name table, with nothing for an unknown name.
 */
#include "ct-ipc/local_ops.hpp"

namespace ct::ipc {

std::optional<std::size_t> local_op_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kLocalOpNames.size(); ++i)
        if (kLocalOpNames[i] == name)
            return i;
    return std::nullopt;
}

}  // namespace ct::ipc
