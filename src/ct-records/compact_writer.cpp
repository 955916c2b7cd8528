/*
 * Builds JSON text by appending to one string, with commas worked out from a stack of open
 * containers and a flag that says a key was just written. Scalars, containers and raw text pass
 * through before_value, which settles the comma, and a tree is walked through those same methods.
 * Calls must nest properly, because a key or an end call works on the innermost open container and
 * needs one to exist. Input without a canonical form is replaced and remembered in a flag, so
 * writing goes on and the caller asks afterwards.
 */
#include "ct-records/compact_writer.hpp"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/json_escape.hpp"
#include "ct-base/utf.hpp"

namespace ct::records {

using ct::base::json::Json;

void CompactWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // With no container open there is nothing to separate. In an array of 1 and 2, the first value
    // finds false and sets it to true, and the second finds true and writes the comma.
    if (!filled_.empty()) {
        if (filled_.back())
            out_.push_back(',');
        filled_.back() = true;
    }
}

void CompactWriter::begin_object() {
    before_value();
    out_.push_back('{');
    // before_value has already marked the enclosing container, so the new entry speaks for this
    // object alone, and popping it later leaves the parent ready to put a comma before the next
    // element.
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
    // string() went through before_value, which cleared the flag. Without setting it again the
    // value would get a comma of its own, as in "a":,1.
    after_key_ = true;
}

void CompactWriter::string(std::string_view text) {
    before_value();
    const std::size_t start = out_.size();
    if (!escape_text(text)) {
        // Text that is not UTF-8 (only a byte above ASCII makes one look) is written again
        // in its lossy form.
        unfit_ = true;
        // `start` was taken after before_value, so the cut removes the failed quoted text but
        // keeps the comma before it.
        out_.resize(start);
        escape_text(ct::base::utf8_lossy(text));
    }
}

bool CompactWriter::escape_text(std::string_view text) {
    // Measured first, so that a long text (a tool's answer of megabytes) grows the output once
    // and is copied in runs between the bytes that need an escape.
    const bool ascii = ct::base::json::append_quoted(text, out_);
    return ascii || ct::base::is_valid_utf8(text);
}

// The caller must pass exactly one complete JSON value: the text is not parsed here, and unfit_ is
// left as it was.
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
        // Read as unsigned so that values above 9223372036854775807 keep their magnitude instead
        // of turning negative.
        case nlohmann::detail::value_t::number_unsigned: unsigned_integer(tree.get<std::uint64_t>()); return;
        case nlohmann::detail::value_t::number_float: {
            const double d = tree.get<double>();
            if (!std::isfinite(d)) {
                unfit_ = true;
                null();
                return;
            }
            // null() settles its own comma, so before_value is called only on this path, which
            // appends directly. Calling it ahead of the test would write two commas for a NaN
            // inside an array.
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
        // The library's binary and discarded values have no JSON text, so they become null and
        // mark the output as unfit.
        default:
            unfit_ = true;
            null();
            return;
    }
}

}  // namespace ct::records
