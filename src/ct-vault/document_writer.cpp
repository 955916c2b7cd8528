#include "ct-vault/document_writer.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/utf.hpp"

namespace ct::vault {

namespace {

class Writer {
  public:
    explicit Writer(base::SecretBuffer& out) : out_(out) {}
    bool ok() const { return ok_; }

    void raw(std::string_view s) {
        out_.append(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    void raw(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }

    // A JSON string: the escapes the library's writer uses, everything else as it is.
    void text(std::string_view s) {
        raw('"');
        std::size_t run = 0;
        // Most text is ASCII: the UTF-8 check is only needed when a byte is not.
        bool ascii = true;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            ascii = ascii && c < 0x80;
            if (c >= 0x20 && c != '"' && c != '\\')
                continue;
            raw(s.substr(run, i - run));
            run = i + 1;
            switch (c) {
                case '"':
                    raw("\\\"");
                    break;
                case '\\':
                    raw("\\\\");
                    break;
                case '\b':
                    raw("\\b");
                    break;
                case '\f':
                    raw("\\f");
                    break;
                case '\n':
                    raw("\\n");
                    break;
                case '\r':
                    raw("\\r");
                    break;
                case '\t':
                    raw("\\t");
                    break;
                default: {
                    static constexpr char kHex[] = "0123456789abcdef";
                    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    raw(std::string_view(escape, sizeof escape));
                }
            }
        }
        raw(s.substr(run));
        raw('"');
        if (!ascii && !base::is_valid_utf8(s))
            ok_ = false;
    }

    // `,"name":` (without the comma for the first member of an object).
    void member(std::string_view name, bool& first) {
        if (!first)
            raw(',');
        first = false;
        text(name);
        raw(':');
    }

    void value(const base::json::JsonBox& box) {
        const base::json::String written = base::json::write_compact(box.get());
        raw(std::string_view(written.data(), written.size()));
    }

    void text_map(const TextMap& map) {
        raw('{');
        bool first = true;
        for (const auto& [k, v] : map) {
            member(k, first);
            text(v);
        }
        raw('}');
    }

    void text_array(const std::vector<std::string>& texts) {
        raw('[');
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i)
                raw(',');
            text(texts[i]);
        }
        raw(']');
    }

    // {"username":…,"password":…} as stored, or in byte order.
    void basic_auth(const BasicAuth& basic, bool byte_order) {
        const std::pair<std::string_view, const std::string*> stored[] = {{"username", &basic.username},
                                                                          {"password", &basic.password}};
        raw('{');
        bool first = true;
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& [name, value] = stored[byte_order ? 1 - i : i];
            member(name, first);
            text(*value);
        }
        raw('}');
    }

    // `,"name":{...}` when the map is there.
    void optional_map(std::string_view name, const std::optional<TextMap>& map, bool& first) {
        if (!map)
            return;
        member(name, first);
        text_map(*map);
    }

    void http(const HttpConfig& config) {
        raw('{');
        bool first = true;
        if (config.inject) {
            member("inject", first);
            raw('{');
            bool inner = true;
            optional_map("headers", config.inject->headers, inner);
            optional_map("query", config.inject->query, inner);
            if (config.inject->basic) {
                member("basic", inner);
                basic_auth(*config.inject->basic, false);
            }
            raw('}');
        }
        member("allowed_hosts", first);
        text_array(config.allowed_hosts);
        member("proxy_only", first);
        raw(config.proxy_only ? "true" : "false");
        if (config.test) {
            member("test", first);
            raw('{');
            bool inner = true;
            member("method", inner);
            text(config.test->method);
            member("url", inner);
            text(config.test->url);
            optional_map("headers", config.test->headers, inner);
            optional_map("query", config.test->query, inner);
            raw('}');
        }
        raw('}');
    }

    // The `http` member of a credential summary: the members in byte order, as the sorted
    // JSON type writes them.
    void sorted_http(const HttpConfig& config) {
        raw('{');
        bool first = true;
        member("allowed_hosts", first);
        text_array(config.allowed_hosts);
        if (config.inject) {
            member("inject", first);
            raw('{');
            bool inner = true;
            if (config.inject->basic) {
                member("basic", inner);
                basic_auth(*config.inject->basic, true);
            }
            optional_map("headers", config.inject->headers, inner);
            optional_map("query", config.inject->query, inner);
            raw('}');
        }
        member("proxy_only", first);
        raw(config.proxy_only ? "true" : "false");
        if (config.test) {
            member("test", first);
            raw('{');
            bool inner = true;
            optional_map("headers", config.test->headers, inner);
            member("method", inner);
            text(config.test->method);
            optional_map("query", config.test->query, inner);
            member("url", inner);
            text(config.test->url);
            raw('}');
        }
        raw('}');
    }

    // One credential's summary, members in byte order.
    void summary(std::string_view type, std::string_view name, const CredentialRecord& c) {
        raw('{');
        bool first = true;
        member("attributes", first);
        text_map(c.attributes);
        member("description", first);
        text(c.description);
        if (c.http) {
            member("http", first);
            sorted_http(*c.http);
        }
        member("kind", first);
        text(kind_name(c.kind.value_or(Kind::static_)));
        member("name", first);
        text(name);
        if (c.template_id) {
            member("template", first);
            text(*c.template_id);
        }
        member("type", first);
        text(type);
        member("updatedAt", first);
        text(c.updated_at);
        raw('}');
    }

    void record(const CredentialRecord& c) {
        raw('{');
        bool first = true;
        if (c.kind) {
            member("kind", first);
            text(kind_name(*c.kind));
        }
        member("value", first);
        text(c.value.view());
        if (c.config) {
            member("config", first);
            value(*c.config);
        }
        if (c.secrets) {
            member("secrets", first);
            raw('{');
            bool inner = true;
            for (const auto& [k, v] : *c.secrets) {
                member(k, inner);
                text(v.view());
            }
            raw('}');
        }
        if (c.state) {
            member("state", first);
            value(*c.state);
        }
        if (c.generation) {
            member("generation", first);
            text(*c.generation);
        }
        if (c.http) {
            member("http", first);
            http(*c.http);
        }
        if (c.template_id) {
            member("template", first);
            text(*c.template_id);
        }
        member("description", first);
        text(c.description);
        member("attributes", first);
        text_map(c.attributes);
        member("createdAt", first);
        text(c.created_at);
        member("updatedAt", first);
        text(c.updated_at);
        raw('}');
    }

  private:
    base::SecretBuffer& out_;
    bool ok_ = true;
};

}  // namespace

bool write_vault_document(const VaultData& data, base::SecretBuffer& out) {
    Writer w(out);
    w.raw('{');
    bool first = true;
    w.member("version", first);
    w.raw(std::to_string(data.version));
    w.member("types", first);
    w.raw('{');
    bool types = true;
    for (const auto& [name, t] : data.types) {
        w.member(name, types);
        w.raw('{');
        bool inner = true;
        w.member("description", inner);
        w.text(t.description);
        w.member("createdAt", inner);
        w.text(t.created_at);
        w.member("updatedAt", inner);
        w.text(t.updated_at);
        w.raw('}');
    }
    w.raw('}');
    w.member("credentials", first);
    w.raw('{');
    bool buckets = true;
    for (const auto& [type, bucket] : data.credentials) {
        w.member(type, buckets);
        w.raw('{');
        bool records = true;
        for (const auto& [name, c] : bucket) {
            w.member(name, records);
            w.record(c);
        }
        w.raw('}');
    }
    w.raw('}');
    if (!data.private_metadata.empty()) {
        w.member("private_metadata", first);
        w.raw('{');
        bool spaces = true;
        for (const auto& [ns, v] : data.private_metadata) {
            w.member(ns, spaces);
            w.value(v);
        }
        w.raw('}');
    }
    w.raw('}');
    if (!w.ok())
        out.wipe();
    return w.ok();
}

bool write_credential_summaries(const VaultData& data, std::span<const std::string> types, base::SecretBuffer& out) {
    Writer w(out);
    w.raw('[');
    bool first = true;
    for (const std::string& type : types) {
        const auto bucket = data.credentials.find(type);
        if (bucket == data.credentials.end())
            continue;
        for (const auto& [name, record] : bucket->second) {
            if (!first)
                w.raw(',');
            first = false;
            w.summary(type, name, record);
        }
    }
    w.raw(']');
    if (!w.ok())
        out.wipe();
    return w.ok();
}

}  // namespace ct::vault
