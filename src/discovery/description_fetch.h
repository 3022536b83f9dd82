// Fetching and reading a camera's two description documents ("/dd.xml" and
// "/DigitalImagingDesc.xml") over HTTP.
#pragma once

#include <cstddef>
#include <cstdint>

#include "discovery/description.h"

namespace ts {

// Host result codes returned by fetchMacAddress (same values as the host's ErrDescriptionFetch and
// ErrDescriptionParse).
constexpr std::uint32_t kResultDescriptionFetch = 0x8208;
constexpr std::uint32_t kResultDescriptionParse = 0x820F;

// Both fetches make each of their two connections once more when the first attempt went unanswered
// for the whole connect time-out (not when it was refused).
//
// Fetches both documents from ipAddress (only the port is taken from url, defaultPort when it names
// none) and reads the description's elements into *out. False when the camera cannot be reached, a
// document arrives empty, or a required element is missing or broken; *out then holds what had been
// filled before the failing step.
bool fetchDescription(std::uint32_t ipAddress, std::uint16_t defaultPort, const char* url,
                      DescriptionFields* out);

// The identity check's fetch: the camera's MAC address again. Returns 0 (also when the first
// connection cannot be made: mac stays all zero), kResultDescriptionFetch or kResultDescriptionParse.
std::uint32_t fetchMacAddress(std::uint32_t ipAddress, std::uint16_t defaultPort, std::uint8_t mac[6],
                              const char* url);

// The document readers behind the fetch, bytes in: each document a NUL-terminated text.
enum class ElementResult { Found, NoStartTag, NoEndTag };
ElementResult extractElement(const char* doc, const char* startTag, const char* endTag, char* out,
                             std::size_t cap);
bool readDescriptionDocuments(const char* ddXml, const char* imagingXml, DescriptionFields* out);
bool readMacAddress(const char* ddXml, const char* imagingXml, std::uint8_t mac[6]);

}  // namespace ts
