/*
 * Turns an XML player-state reply into a QVariantMap of strings. Empty input gives an empty state
 * with no error. Input over kMaxSize, malformed XML, or any DOCTYPE gives an error and no state.
 * For each player element at any depth, it copies the state and error attributes, the plugin
 * child's attributes as a nested map, and the position and duration texts when they are non-empty.
 * If there are several player elements, later ones overwrite the earlier keys.
 */
#include "renderers/ECPMediaPlayerStateParser.h"

#include <pugixml.hpp>

namespace {

// pugixml values are read as UTF-8.
QString text(const char* value)
{
    return QString::fromUtf8(value);
}

} // namespace

ECPMediaPlayerStateParser::Result ECPMediaPlayerStateParser::parse(const QByteArray& data)
{
    Result result;
    if (data.isEmpty())
        return result;
    // The size is checked before parsing, so a document over kMaxSize bytes is never loaded.
    if (data.size() > kMaxSize) {
        result.error =
            UPPError::make(UPPError::TooLarge, -1, QStringLiteral("The player state is too large."));
        return result;
    }
    // The DOCTYPE is kept as a node only so that it can be refused; nothing in it is expanded.
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(
        data.constData(), static_cast<size_t>(data.size()), pugi::parse_default | pugi::parse_doctype);
    if (!parsed) {
        result.error =
            UPPError::make(UPPError::Parse, static_cast<int>(parsed.status),
                           QStringLiteral("The player state is not XML: %1").arg(parsed.description()));
        return result;
    }
    // Only top-level children are checked, which is where pugixml places a doctype node.
    for (const pugi::xml_node& node : document.children()) {
        if (node.type() == pugi::node_doctype) {
            result.error =
                UPPError::make(UPPError::Parse, -1, QStringLiteral("The player state carries a DOCTYPE."));
            return result;
        }
    }

    QVariantMap state;
    for (const pugi::xpath_node& entry : document.select_nodes("//*[name()='player']")) {
        const pugi::xml_node player = entry.node();
        for (const char* name : {"state", "error"}) {
            if (const pugi::xml_attribute attribute = player.attribute(name))
                state.insert(QString::fromLatin1(name), text(attribute.value()));
        }
        if (const pugi::xml_node plugin = player.child("plugin")) {
            QVariantMap attributes;
            for (const pugi::xml_attribute& attribute : plugin.attributes())
                attributes.insert(text(attribute.name()), text(attribute.value()));
            state.insert(QStringLiteral("plugin"), attributes);
        }
        for (const char* name : {"position", "duration"}) {
            const pugi::xml_node child = player.child(name);
            // Elements with empty text are skipped, so an empty position or duration is never
            // stored.
            if (child && *child.text().get())
                state.insert(QString::fromLatin1(name), text(child.text().get()));
        }
    }
    result.state = state;
    return result;
}
