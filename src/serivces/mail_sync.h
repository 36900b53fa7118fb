#pragma once
// Copying one title's body into the store: the pieces the body batches and
// the routes that read a message on the spot share (their turns per title and
// the titles rejected for good are in SyncState). Everything here lives on
// the event-loop thread, except content_record_of, which runs to its end on
// whichever thread calls it.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class MailProxy;

namespace mail_sync {

// The title's whole message text from the server; nothing when the server
// has no such message. Throws BodyRejected for a message over the IMAP
// client's literal bound; other failures (server, network, FolderChanged) as
// they come. `uidvalidity`: the folder's recorded value.
boost::asio::awaitable<std::optional<std::string>> fetch_message(MailProxy& proxy, const boost::json::object& title,
                                                                 std::optional<std::uint32_t> uidvalidity);

// The title's whole message from the server, decoded into a content record
// (plain, html, attachments as ASCII JSON text, title_id, content ""), ready
// to insert. Nothing when the server has no such message. Throws BodyRejected
// when neither parser reads it, also for a message over the IMAP client's
// literal bound; other failures (server, network) as they come.
// `uidvalidity`: the folder's recorded value (FolderChanged when the server
// reports another).
boost::asio::awaitable<std::optional<boost::json::object>> fetch_content(
    MailProxy& proxy, const boost::json::object& title, boost::json::value title_id,
    std::optional<std::uint32_t> uidvalidity);

// A whole message text decoded into a content record, as fetch_content
// gives it. Throws BodyRejected when neither parser reads it. A part that
// cannot be kept is logged with "title <title_id>".
boost::json::object content_record_of(std::string_view raw, boost::json::value title_id);

// The title's UID as the mailbox operations take it.
std::uint64_t uid_of(const boost::json::object& title);

}  // namespace mail_sync
