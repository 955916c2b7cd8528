// The outside mail services the mailbox checks know by name: the preset IMAP hosts, the OAuth
// scopes their hints ask for, Microsoft Graph's endpoint and the public thread about the
// personal-account IMAP failure. Kept together so that a changed address is changed once.
#pragma once

#include <string_view>

namespace ct::mcp {

// IMAP of Outlook / Microsoft 365 mail.
inline constexpr std::string_view OUTLOOK_IMAP_HOST = "outlook.office365.com";
// IMAP of Gmail.
inline constexpr std::string_view GMAIL_IMAP_HOST = "imap.gmail.com";
// Gmail's full-mail scope, the one its IMAP server accepts.
inline constexpr std::string_view GMAIL_MAIL_SCOPE = "https://mail.google.com/";
// Outlook's IMAP.AccessAsUser.All scope written as a URL.
inline constexpr std::string_view OUTLOOK_IMAP_SCOPE = "https://outlook.office.com/IMAP.AccessAsUser.All";
// Microsoft's consumer mail service, and the same with a capital first letter for sentences
// that name its settings page.
inline constexpr std::string_view OUTLOOK_CONSUMER_DOMAIN = "outlook.com";
inline constexpr std::string_view OUTLOOK_CONSUMER_DOMAIN_TITLE = "Outlook.com";
// Microsoft Graph v1.0, without a trailing slash, and its host for messages.
inline constexpr std::string_view GRAPH_BASE_URL = "https://graph.microsoft.com/v1.0";
inline constexpr std::string_view GRAPH_HOST = "graph.microsoft.com";
// Where Microsoft's question-and-answer site discusses the XOAUTH2 failure of personal
// accounts that began in December 2024 (a search there, until the thread's own address is
// known).
inline constexpr std::string_view MS_IMAP_ISSUE_LINK =
    "https://learn.microsoft.com/en-us/answers/search?query=outlook.com%20IMAP%20XOAUTH2%20AUTHENTICATE%20failed";

}  // namespace ct::mcp
