#include "ct-vault/document_writer.hpp"

#include <string>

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

    void http(const HttpConfig& config) {
        raw('{');
        bool first = true;
        if (config.inject) {
            member("inject", first);
            raw('{');
            bool inner = true;
            if (config.inject->headers) {
                member("headers", inner);
                text_map(*config.inject->headers);
            }
            if (config.inject->query) {
                member("query", inner);
                text_map(*config.inject->query);
            }
            if (config.inject->basic) {
                member("basic", inner);
                raw('{');
                bool basic = true;
                member("username", basic);
                text(config.inject->basic->username);
                member("password", basic);
                text(config.inject->basic->password);
                raw('}');
            }
            raw('}');
        }
        member("allowed_hosts", first);
        raw('[');
        for (std::size_t i = 0; i < config.allowed_hosts.size(); ++i) {
            if (i)
                raw(',');
            text(config.allowed_hosts[i]);
        }
        raw(']');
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
            if (config.test->headers) {
                member("headers", inner);
                text_map(*config.test->headers);
            }
            if (config.test->query) {
                member("query", inner);
                text_map(*config.test->query);
            }
            raw('}');
        }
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

}  // namespace ct::vault
