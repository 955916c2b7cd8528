#include "ct-vault/document_writer.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json_escape.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/utf.hpp"

namespace ct::vault {

namespace {

// Each piece of the text (a credential, a bucket's opening, the document's frame) is written
// in two passes over the same code: the first measures it, the second writes it at a cursor
// into room made once for the whole piece, with no check of room per byte or per text. So a
// piece's code reads its state and never changes it: the caller moves on after the piece.

// The values kept as JSON trees, written once by the measuring pass for the writing pass.
using WrittenValues = std::vector<base::json::String>;

class Measure {
  public:
    explicit Measure(WrittenValues& values) : values_(values) {}
    std::size_t size() const { return size_; }
    bool ok() const { return ok_; }

    void raw(std::string_view s) { size_ += s.size(); }
    void raw(char) { ++size_; }
    // A JSON string: the escapes the library's writer uses, everything else as it is. Only
    // text with a byte above ASCII needs the UTF-8 check.
    void text(std::string_view s) {
        const base::json::EscapedSize escaped = base::json::escaped_size(s);
        size_ += escaped.size + 2;
        if (!escaped.ascii && !base::is_valid_utf8(s))
            ok_ = false;
    }
    void value(const base::json::JsonBox& box) {
        values_.push_back(base::json::write_compact(box.get()));
        size_ += values_.back().size();
    }

  private:
    WrittenValues& values_;
    std::size_t size_ = 0;
    bool ok_ = true;
};

class Cursor {
  public:
    Cursor(char* at, const WrittenValues& values) : at_(at), values_(values) {}
    char* at() const { return at_; }

    void raw(std::string_view s) {
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    void raw(char c) { *at_++ = c; }
    void text(std::string_view s) {
        *at_++ = '"';
        at_ = base::json::write_escaped(s, at_);
        *at_++ = '"';
    }
    void value(const base::json::JsonBox&) {
        const base::json::String& written = values_[next_value_++];
        raw(std::string_view(written.data(), written.size()));
    }

  private:
    char* at_;
    const WrittenValues& values_;
    std::size_t next_value_ = 0;
};

// `,"name":` (without the comma for the first member of an object); `name` is one of the
// writer's own member names, which need no escape.
template <typename Out, std::size_t N>
void member(Out& o, const char (&name)[N], bool& first) {
    if (!first)
        o.raw(',');
    first = false;
    o.raw('"');
    o.raw(std::string_view(name, N - 1));
    o.raw("\":");
}

// The same for a name from the data.
template <typename Out>
void text_member(Out& o, std::string_view name, bool& first) {
    if (!first)
        o.raw(',');
    first = false;
    o.text(name);
    o.raw(':');
}

template <typename Out>
void write_text_map(Out& o, const TextMap& map) {
    o.raw('{');
    bool first = true;
    for (const auto& [k, v] : map) {
        text_member(o, k, first);
        o.text(v);
    }
    o.raw('}');
}

template <typename Out>
void text_array(Out& o, const std::vector<std::string>& texts) {
    o.raw('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i)
            o.raw(',');
        o.text(texts[i]);
    }
    o.raw(']');
}

// {"username":…,"password":…} as stored, or in byte order.
template <typename Out>
void write_basic_auth(Out& o, const BasicAuth& basic, bool byte_order) {
    o.raw('{');
    bool first = true;
    if (byte_order) {
        member(o, "password", first);
        o.text(basic.password);
        member(o, "username", first);
        o.text(basic.username);
    } else {
        member(o, "username", first);
        o.text(basic.username);
        member(o, "password", first);
        o.text(basic.password);
    }
    o.raw('}');
}

// `,"name":{...}` when the map is there.
template <typename Out, std::size_t N>
void optional_map(Out& o, const char (&name)[N], const std::optional<TextMap>& map, bool& first) {
    if (!map)
        return;
    member(o, name, first);
    write_text_map(o, *map);
}

template <typename Out>
void http(Out& o, const HttpConfig& config) {
    o.raw('{');
    bool first = true;
    if (config.inject) {
        member(o, "inject", first);
        o.raw('{');
        bool inner = true;
        optional_map(o, "headers", config.inject->headers, inner);
        optional_map(o, "query", config.inject->query, inner);
        if (config.inject->basic) {
            member(o, "basic", inner);
            write_basic_auth(o, *config.inject->basic, false);
        }
        o.raw('}');
    }
    member(o, "allowed_hosts", first);
    text_array(o, config.allowed_hosts);
    member(o, "proxy_only", first);
    o.raw(config.proxy_only ? "true" : "false");
    if (config.test) {
        member(o, "test", first);
        o.raw('{');
        bool inner = true;
        member(o, "method", inner);
        o.text(config.test->method);
        member(o, "url", inner);
        o.text(config.test->url);
        optional_map(o, "headers", config.test->headers, inner);
        optional_map(o, "query", config.test->query, inner);
        o.raw('}');
    }
    o.raw('}');
}

// The `http` member of a credential summary: the members in byte order, as the sorted JSON
// type writes them.
template <typename Out>
void sorted_http(Out& o, const HttpConfig& config) {
    o.raw('{');
    bool first = true;
    member(o, "allowed_hosts", first);
    text_array(o, config.allowed_hosts);
    if (config.inject) {
        member(o, "inject", first);
        o.raw('{');
        bool inner = true;
        if (config.inject->basic) {
            member(o, "basic", inner);
            write_basic_auth(o, *config.inject->basic, true);
        }
        optional_map(o, "headers", config.inject->headers, inner);
        optional_map(o, "query", config.inject->query, inner);
        o.raw('}');
    }
    member(o, "proxy_only", first);
    o.raw(config.proxy_only ? "true" : "false");
    if (config.test) {
        member(o, "test", first);
        o.raw('{');
        bool inner = true;
        optional_map(o, "headers", config.test->headers, inner);
        member(o, "method", inner);
        o.text(config.test->method);
        optional_map(o, "query", config.test->query, inner);
        member(o, "url", inner);
        o.text(config.test->url);
        o.raw('}');
    }
    o.raw('}');
}

// One credential's summary, members in byte order.
template <typename Out>
void summary(Out& o, std::string_view type, std::string_view name, const CredentialRecord& c) {
    o.raw('{');
    bool first = true;
    member(o, "attributes", first);
    write_text_map(o, c.attributes);
    member(o, "description", first);
    o.text(c.description);
    if (c.http) {
        member(o, "http", first);
        sorted_http(o, *c.http);
    }
    member(o, "kind", first);
    o.text(kind_name(c.kind.value_or(Kind::static_)));
    member(o, "name", first);
    o.text(name);
    if (c.template_id) {
        member(o, "template", first);
        o.text(*c.template_id);
    }
    member(o, "type", first);
    o.text(type);
    member(o, "updatedAt", first);
    o.text(c.updated_at);
    o.raw('}');
}

template <typename Out>
void record(Out& o, const CredentialRecord& c) {
    o.raw('{');
    bool first = true;
    if (c.kind) {
        member(o, "kind", first);
        o.text(kind_name(*c.kind));
    }
    member(o, "value", first);
    o.text(c.value.view());
    if (c.config) {
        member(o, "config", first);
        o.value(*c.config);
    }
    if (c.secrets) {
        member(o, "secrets", first);
        o.raw('{');
        bool inner = true;
        for (const auto& [k, v] : *c.secrets) {
            text_member(o, k, inner);
            o.text(v.view());
        }
        o.raw('}');
    }
    if (c.state) {
        member(o, "state", first);
        o.value(*c.state);
    }
    if (c.generation) {
        member(o, "generation", first);
        o.text(*c.generation);
    }
    if (c.http) {
        member(o, "http", first);
        http(o, *c.http);
    }
    if (c.template_id) {
        member(o, "template", first);
        o.text(*c.template_id);
    }
    member(o, "description", first);
    o.text(c.description);
    member(o, "attributes", first);
    write_text_map(o, c.attributes);
    member(o, "createdAt", first);
    o.text(c.created_at);
    member(o, "updatedAt", first);
    o.text(c.updated_at);
    o.raw('}');
}

// The buffer the pieces are written into. Its size runs a step ahead of what is written, so
// that a piece seldom has to make room; the room is zeros until written, and pages the
// callers reserved but the text never reaches are never touched.
class Writer {
  public:
    explicit Writer(base::SecretBuffer& out) : out_(out), at_(out.size()) {}
    bool ok() const { return ok_; }

    // Writes one piece: `write(o)` is called with the measuring pass, then with the cursor.
    // After a piece with text that is not UTF-8 nothing more is written.
    template <typename Write>
    void piece(const Write& write) {
        if (!ok_)
            return;
        values_.clear();
        Measure measure(values_);
        write(measure);
        if (!measure.ok()) {
            ok_ = false;
            return;
        }
        if (out_.size() - at_ < measure.size())
            out_.resize(at_ + measure.size() + kRoomStep);
        Cursor cursor(reinterpret_cast<char*>(out_.data()) + at_, values_);
        write(cursor);
        const auto written = static_cast<std::size_t>(cursor.at() - reinterpret_cast<char*>(out_.data())) - at_;
        assert(written == measure.size());
        at_ += written;
    }

    void raw(std::string_view s) {
        piece([s](auto& o) { o.raw(s); });
    }

    // Gives the buffer back at the size written, or wiped after text that is not UTF-8.
    bool finish() {
        if (ok_)
            out_.resize(at_);
        else
            out_.wipe();
        return ok_;
    }

  private:
    static constexpr std::size_t kRoomStep = 4096;

    base::SecretBuffer& out_;
    std::size_t at_;
    WrittenValues values_;
    bool ok_ = true;
};

// Reads ahead of the credential being written: the map's nodes lie wherever the heap put
// them, and a list of many credentials would otherwise wait on memory for each of them, and
// for each text in them, in turn. Each step asks for what the step before has brought in:
// the members a summary reads (their addresses follow from the node's), then what they
// point to (the texts, the attributes' first and last nodes, which are all of a small map's),
// then the attributes' texts.
constexpr int kMembersAhead = 12;
constexpr int kTextsAhead = 6;
constexpr int kAttributesAhead = 3;

template <typename Entry>
void prefetch_members(const Entry& entry) {
    const CredentialRecord& c = entry.second;
    __builtin_prefetch(&entry);
    __builtin_prefetch(&c.kind);
    __builtin_prefetch(reinterpret_cast<const char*>(&c.http) + sizeof c.http - 1);
    __builtin_prefetch(&c.template_id);
    __builtin_prefetch(&c.attributes);
    __builtin_prefetch(&c.updated_at);
}

template <typename Entry>
void prefetch_texts(const Entry& entry) {
    const CredentialRecord& c = entry.second;
    __builtin_prefetch(entry.first.data());
    __builtin_prefetch(c.description.data());
    __builtin_prefetch(c.updated_at.data());
    if (!c.attributes.empty()) {
        __builtin_prefetch(&*c.attributes.begin());
        __builtin_prefetch(&*std::prev(c.attributes.end()));
    }
}

template <typename Entry>
void prefetch_attributes(const Entry& entry) {
    for (const auto& [key, value] : entry.second.attributes) {
        __builtin_prefetch(key.data());
        __builtin_prefetch(value.data());
    }
}

}  // namespace

bool write_vault_document(const VaultData& data, base::SecretBuffer& out) {
    Writer w(out);
    w.piece([&](auto& o) {
        o.raw("{\"version\":");
        o.raw(std::to_string(data.version));
        o.raw(",\"types\":{");
        bool types = true;
        for (const auto& [name, t] : data.types) {
            text_member(o, name, types);
            o.raw("{\"description\":");
            o.text(t.description);
            o.raw(",\"createdAt\":");
            o.text(t.created_at);
            o.raw(",\"updatedAt\":");
            o.text(t.updated_at);
            o.raw('}');
        }
        o.raw("},\"credentials\":{");
    });
    bool buckets = true;
    for (const auto& [type, bucket] : data.credentials) {
        w.piece([&](auto& o) {
            bool first = buckets;
            text_member(o, type, first);
            o.raw('{');
        });
        buckets = false;
        bool records = true;
        for (const auto& [name, c] : bucket) {
            w.piece([&](auto& o) {
                bool first = records;
                text_member(o, name, first);
                record(o, c);
            });
            records = false;
        }
        w.raw("}");
    }
    w.piece([&](auto& o) {
        o.raw('}');
        if (!data.private_metadata.empty()) {
            o.raw(",\"private_metadata\":{");
            bool spaces = true;
            for (const auto& [ns, v] : data.private_metadata) {
                text_member(o, ns, spaces);
                o.value(v);
            }
            o.raw('}');
        }
        o.raw('}');
    });
    return w.finish();
}

bool write_credential_summaries(const VaultData& data, std::span<const std::string> types, base::SecretBuffer& out) {
    Writer w(out);
    w.raw("[");
    bool first = true;
    for (const std::string& type : types) {
        const auto bucket = data.credentials.find(type);
        if (bucket == data.credentials.end())
            continue;
        const auto end = bucket->second.end();
        auto members_ahead = bucket->second.begin();
        auto texts_ahead = members_ahead;
        auto attributes_ahead = members_ahead;
        for (int i = 0; i < kMembersAhead && members_ahead != end; ++i)
            prefetch_members(*members_ahead++);
        for (int i = 0; i < kTextsAhead && texts_ahead != end; ++i)
            prefetch_texts(*texts_ahead++);
        for (int i = 0; i < kAttributesAhead && attributes_ahead != end; ++i)
            prefetch_attributes(*attributes_ahead++);
        for (auto it = bucket->second.begin(); it != end; ++it) {
            if (members_ahead != end)
                prefetch_members(*members_ahead++);
            if (texts_ahead != end)
                prefetch_texts(*texts_ahead++);
            if (attributes_ahead != end)
                prefetch_attributes(*attributes_ahead++);
            w.piece([&](auto& o) {
                if (!first)
                    o.raw(',');
                summary(o, type, it->first, it->second);
            });
            first = false;
        }
    }
    w.raw("]");
    return w.finish();
}

}  // namespace ct::vault
