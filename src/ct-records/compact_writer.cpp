#include "ct-records/compact_writer.hpp"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"

namespace ct::records {

using ct::base::json::Json;

void CompactWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!filled_.empty()) {
        if (filled_.back())
            out_.push_back(',');
        filled_.back() = true;
    }
}

void CompactWriter::begin_object() {
    before_value();
    out_.push_back('{');
    filled_.push_back(false);
}

void CompactWriter::end_object() {
    out_.push_back('}');
    filled_.pop_back();
}

void CompactWriter::begin_array() {
    before_value();
    out_.push_back('[');
    filled_.push_back(false);
}

void CompactWriter::end_array() {
    out_.push_back(']');
    filled_.pop_back();
}

void CompactWriter::key(std::string_view name) {
    if (filled_.back())
        out_.push_back(',');
    filled_.back() = true;
    after_key_ = true;  // the name itself takes no comma
    string(name);
    out_.push_back(':');
    after_key_ = true;
}

void CompactWriter::string(std::string_view text) {
    before_value();
    const std::size_t start = out_.size();
    if (!escape_text(text)) {
        // Text that is not UTF-8 (only a byte above ASCII makes one look) is written again
        // in its lossy form.
        unfit_ = true;
        out_.resize(start);
        escape_text(ct::base::utf8_lossy(text));
    }
}

bool CompactWriter::escape_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // A long text (a tool's answer of megabytes) is copied in runs between the bytes that
    // need an escape, into room made once.
    if (text.size() > 4096)
        out_.reserve(out_.size() + text.size() + text.size() / 4 + 2);
    out_.push_back('"');
    unsigned char seen = 0;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        seen |= c;
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out_.append(text.data() + run, i - run);
        run = i + 1;
        // The short escapes, or \u00xx for the other control characters.
        const char shorter = c == '"' ? '"' : c == '\\' ? '\\' : c == '\b' ? 'b' : c == '\t' ? 't'
                             : c == '\n' ? 'n' : c == '\f' ? 'f' : c == '\r' ? 'r' : '\0';
        if (shorter != '\0') {
            const char escape[] = {'\\', shorter};
            out_.append(escape, sizeof escape);
        } else {
            const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            out_.append(escape, sizeof escape);
        }
    }
    out_.append(text.data() + run, text.size() - run);
    out_.push_back('"');
    return seen < 0x80 || ct::base::is_valid_utf8(text);
}

void CompactWriter::raw(std::string_view json_text) {
    before_value();
    out_.append(json_text.data(), json_text.size());
}

void CompactWriter::integer(std::int64_t value) {
    before_value();
    const std::string digits = std::to_string(value);
    out_.append(digits.data(), digits.size());
}

void CompactWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    const std::string digits = std::to_string(value);
    out_.append(digits.data(), digits.size());
}

void CompactWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void CompactWriter::null() {
    before_value();
    out_ += "null";
}

void CompactWriter::value(const Json& tree) {
    switch (tree.type()) {
        case nlohmann::detail::value_t::null: null(); return;
        case nlohmann::detail::value_t::boolean: boolean(tree.get<bool>()); return;
        case nlohmann::detail::value_t::number_integer: integer(tree.get<std::int64_t>()); return;
        case nlohmann::detail::value_t::number_unsigned: unsigned_integer(tree.get<std::uint64_t>()); return;
        case nlohmann::detail::value_t::number_float: {
            const double d = tree.get<double>();
            if (!std::isfinite(d)) {
                unfit_ = true;
                null();
                return;
            }
            before_value();
            out_ += ct::base::json::write_compact(tree);
            return;
        }
        case nlohmann::detail::value_t::string: {
            const auto& s = tree.get_ref<const ct::base::json::String&>();
            string(std::string_view(s.data(), s.size()));
            return;
        }
        case nlohmann::detail::value_t::array:
            begin_array();
            for (const auto& element : tree)
                value(element);
            end_array();
            return;
        case nlohmann::detail::value_t::object:
            begin_object();
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                key(std::string_view(it.key().data(), it.key().size()));
                value(it.value());
            }
            end_object();
            return;
        default:
            unfit_ = true;
            null();
            return;
    }
}

}  // namespace ct::records
