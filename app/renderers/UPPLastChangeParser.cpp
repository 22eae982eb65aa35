/*
 * Reads a GENA event body in two passes: the outer property set is parsed, its first LastChange
 * element's text (already unescaped by pugixml) is parsed again as a second XML document, and the
 * children of that document's first InstanceID become name-to-value entries. Any failed step
 * returns the map built so far, which is empty.
 */
#include "renderers/UPPLastChangeParser.h"

#include <pugixml.hpp>

#include <cstring>

namespace {

// Drops any namespace prefix, so "e:LastChange" and "LastChange" both match; the last colon wins
// for names with more than one.
const char* localName(const pugi::xml_node& node)
{
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

bool load(pugi::xml_document& document, const char* data, size_t size)
{
    // An empty buffer or one over kMaxSize bytes is refused before pugixml sees it, which also
    // covers an empty LastChange text.
    return size > 0 && size <= static_cast<size_t>(UPPLastChangeParser::kMaxSize) &&
           document.load_buffer(data, size, pugi::parse_default);
}

} // namespace

QVariantMap UPPLastChangeParser::parseData(const QByteArray& body)
{
    QVariantMap variables;
    pugi::xml_document propertySet;
    if (!load(propertySet, body.constData(), static_cast<size_t>(body.size())))
        return variables;
    // find_node walks depth-first and stops at the first match, so only the first LastChange
    // anywhere in the set is read.
    const pugi::xml_node lastChange = propertySet.find_node([](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && std::strcmp(localName(node), "LastChange") == 0;
    });
    if (!lastChange)
        return variables;
    const char* text = lastChange.text().get();
    pugi::xml_document event;
    if (!load(event, text, std::strlen(text)))
        return variables;
    const pugi::xml_node instance = event.find_node([](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && std::strcmp(localName(node), "InstanceID") == 0;
    });
    if (!instance)
        return variables;
    for (const pugi::xml_node& variable : instance.children()) {
        if (variable.type() != pugi::node_element)
            continue;
        // RenderingControl names a value per channel ("Volume" of "Master", "LF", ...): the
        // master channel's is the one.
        const pugi::xml_attribute channel = variable.attribute("channel");
        // A variable with no channel attribute is kept. So <Volume channel="Master" val="30"/>
        // gives "Volume" to "30", while a "LF" sibling is skipped.
        if (channel && std::strcmp(channel.value(), "Master") != 0)
            continue;
        const pugi::xml_attribute value = variable.attribute("val");
        // QVariantMap::insert replaces an earlier entry, so a repeated name keeps the value
        // written last.
        variables.insert(QString::fromUtf8(localName(variable)),
                         QString::fromUtf8(value ? value.value() : variable.text().get()));
    }
    return variables;
}
