// The built-in template catalogue and hints table, and the two time-out look-ups.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-protocols/template_timeout.hpp"
#include "support/json_text.hpp"

namespace {

using ct::base::json::Json;
using ct::test::parsed;
using namespace ct::protocols;

// Returns a copy, with "(none)" when there is no text, so a missing member shows up as a readable
// mismatch instead of an empty optional being dereferenced.
std::string text_of(const Json& object, std::string_view key) {
    const auto text = ct::base::json::text_member(object, key);
    return text ? std::string(*text) : std::string("(none)");
}

TEST(TemplateCatalogue, BuiltInCatalogueHoldsTheFiftyTemplates) {
    const Json& catalog = builtin_template_catalog();
    EXPECT_EQ(text_of(catalog, "source"), "corsanth");
    EXPECT_EQ(text_of(catalog, "license"), "CC0-1.0");
    // The wording of the note is left open; only its presence is required.
    EXPECT_NE(text_of(catalog, "note"), "(none)");
    // The rows are compared by index, so this is also the order of the catalogue. A template that
    // is added, removed or moved needs the same change here at the same position.
    const std::pair<const char*, const char*> expected[] = {
        {"openai", "OpenAI"},
        {"anthropic", "Anthropic (Claude)"},
        {"google_gemini", "Google Gemini API (AI Studio)"},
        {"mistral", "Mistral AI"},
        {"groq", "Groq"},
        {"deepseek", "DeepSeek"},
        {"xai", "xAI (Grok)"},
        {"openrouter", "OpenRouter"},
        {"together", "Together AI"},
        {"cohere", "Cohere"},
        {"perplexity", "Perplexity"},
        {"huggingface", "Hugging Face"},
        {"replicate", "Replicate"},
        {"elevenlabs", "ElevenLabs"},
        {"pinecone", "Pinecone"},
        {"tavily", "Tavily"},
        {"firecrawl", "Firecrawl"},
        {"github", "GitHub (Personal Access Token)"},
        {"gitlab", "GitLab (Personal Access Token)"},
        {"npm", "npm Registry"},
        {"vercel", "Vercel"},
        {"netlify", "Netlify"},
        {"cloudflare", "Cloudflare (API Token)"},
        {"digitalocean", "DigitalOcean"},
        {"supabase", "Supabase Management API"},
        {"sentry", "Sentry"},
        {"datadog", "Datadog"},
        {"pagerduty", "PagerDuty"},
        {"slack", "Slack (Bot / User Token)"},
        {"discord_bot", "Discord Bot"},
        {"twilio", "Twilio"},
        {"sendgrid", "SendGrid"},
        {"resend", "Resend"},
        {"mailgun", "Mailgun"},
        {"postmark", "Postmark (Server Token)"},
        {"stripe", "Stripe"},
        {"hubspot", "HubSpot (Private App Token)"},
        {"notion", "Notion (Internal Integration)"},
        {"airtable", "Airtable (Personal Access Token)"},
        {"jira", "Jira Cloud / Atlassian (API Token)"},
        {"linear", "Linear (Personal API Key)"},
        {"asana", "Asana (Personal Access Token)"},
        {"clickup", "ClickUp (Personal API Token)"},
        {"trello", "Trello"},
        {"zendesk", "Zendesk (API Token)"},
        {"figma", "Figma (Personal Access Token)"},
        {"brave_search", "Brave Search API"},
        {"serpapi", "SerpApi"},
        {"openweathermap", "OpenWeatherMap"},
        {"deepl", "DeepL"},
    };
    const Json* templates = ct::base::json::find_member(catalog, "templates");
    // These two assertions guard the loop: without them a missing list would be dereferenced, and
    // a shorter one indexed past its end.
    ASSERT_TRUE(templates && templates->is_array());
    ASSERT_EQ(templates->size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Json& entry = (*templates)[i];
        const std::string id = expected[i].first;
        EXPECT_EQ(text_of(entry, "id"), id);
        EXPECT_EQ(text_of(entry, "name"), expected[i].second);
        EXPECT_EQ(text_of(entry, "kind"), "static") << id;
        EXPECT_EQ(text_of(entry, "source"), "catalog") << id;
        // No entry carries a time-out hint of its own. The 600 seconds for openai and anthropic
        // come from the separate hints table, which the look-up test relies on.
        for (const char* absent : {"docs", "oauth2", "client_timeout_hint_s"})
            EXPECT_FALSE(ct::base::json::find_member(entry, absent)) << id << " " << absent;
        const Json* fields = ct::base::json::find_member(entry, "fields");
        ASSERT_TRUE(fields && fields->is_array() && !fields->empty()) << id;
        // The default of false makes a field without the flag fail, so each field has to say that
        // it is required.
        for (const Json& field : *fields)
            EXPECT_EQ(field.value("required", false), true) << id;
        const Json* hosts = ct::base::json::find_member(entry, "hosts");
        // These two templates have no fixed host and must leave hosts out entirely, not give an
        // empty list. The others name exactly one.
        if (id == "jira" || id == "zendesk") {
            EXPECT_FALSE(hosts) << id;
        } else {
            ASSERT_TRUE(hosts && hosts->is_array() && hosts->size() == 1) << id;
            // A fixed test URL names the template's host.
            const Json* test = ct::base::json::find_member(entry, "test");
            if (test) {
                const std::string url = text_of(*test, "url");
                if (url.rfind("https://", 0) == 0) {
                    // The slash after the host makes the match cover the whole name: with host
                    // api.example.com, a URL on api.example.com.other would not pass.
                    EXPECT_EQ(url.rfind("https://" + ct::base::json::to_std((*hosts)[0].get_ref<const ct::base::json::String&>()) + "/", 0), 0u)
                        << id;
                }
            }
        }
    }
    // Index 1 is anthropic in the table above. The placeholder {{apiKey}} has to stay unfilled in
    // the catalogue, next to the fixed version header.
    const Json& anthropic = (*templates)[1];
    EXPECT_EQ(ct::base::json::to_std(ct::base::json::write_compact(anthropic["inject"])),
              R"({"headers":{"anthropic-version":"2023-06-01","x-api-key":"{{apiKey}}"}})");
}

TEST(TemplateCatalogue, TimeoutLookups) {
    const auto& hints = builtin_timeout_hints();
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_EQ(*hints.at("openai").client_timeout_hint_s, 600u);
    EXPECT_EQ(*hints.at("anthropic").client_timeout_hint_s, 600u);

    // Hosts are matched without regard to case.
    for (const char* host : {"API.OPENAI.COM", "api.openai.com", "api.anthropic.com"})
        EXPECT_EQ(template_hint_for_host(host), std::optional<std::uint64_t>(600)) << host;
    // Apart from case the whole host must be equal: a port, a trailing dot or a template id in
    // place of a host finds nothing.
    for (const char* host : {"api.openai.com:443", "api.openai.com.", "api.github.com", "", "openai"})
        EXPECT_FALSE(template_hint_for_host(host)) << host;

    // The result has two layers: the outer one reports an error, the inner one says whether there
    // is a time-out. Without a hint of its own, a template falls back to the table by id, giving
    // 600 here; the 7 in the next case wins over the table.
    EXPECT_EQ(*template_timeout_for(parsed(R"({"id":"anthropic"})")), std::optional<std::uint64_t>(600));
    EXPECT_EQ(*template_timeout_for(parsed(R"({"id":"openai","client_timeout_hint_s":7})")),
              std::optional<std::uint64_t>(7));
    // An unknown id, or one that is not a text, is a success without a time-out.
    EXPECT_FALSE(*template_timeout_for(parsed(R"({"id":"x"})")));
    EXPECT_FALSE(*template_timeout_for(parsed(R"({"id":5})")));
    // A value that is not an object, or a hint of the wrong type, is an error. The bad hint is not
    // covered up by the table's 600 for openai.
    EXPECT_FALSE(template_timeout_for(parsed(R"("openai")")).ok());
    EXPECT_FALSE(template_timeout_for(parsed(R"({"id":"openai","client_timeout_hint_s":"600"})")).ok());

    // Only "e" can answer. The hosts of "a" are not a list; "b" matches after its 5 is skipped,
    // but its hint is a text; "c" has another host; "d" matches without a hint. The search must
    // carry on past "b" and "d" to reach 45, and must stop before "anthropic", which lists the
    // same host and has an entry in the hints table.
    const Json catalog = parsed(R"({"templates":[
        {"id":"a","hosts":"api.example.com"},
        {"id":"b","hosts":[5,"API.example.com"],"client_timeout_hint_s":"30"},
        {"id":"c","hosts":["other.example.com"],"client_timeout_hint_s":1},
        {"id":"d","hosts":["api.example.com"]},
        {"id":"e","hosts":["api.example.com"],"client_timeout_hint_s":45},
        {"id":"anthropic","hosts":["api.example.com"]}]})");
    EXPECT_EQ(template_hint_for_host_in(catalog, "api.EXAMPLE.com"), std::optional<std::uint64_t>(45));
    // A catalogue of the wrong shape, whether in templates or at the root, means no hint; this
    // look-up has no error to return.
    EXPECT_FALSE(template_hint_for_host_in(parsed(R"({"templates":{}})"), "api.example.com"));
    EXPECT_FALSE(template_hint_for_host_in(parsed("[]"), "api.example.com"));
}

}  // namespace
