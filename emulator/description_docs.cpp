/*
 * Builds the two XML description documents from optional fields. ddXml() and imagingXml() each
 * return their raw text if it is set, even an empty one, and otherwise join fixed markup with one
 * element() line per field. Both read modelName and serialVersion, so changing either field
 * changes both documents.
 */
#include "emulator/description_docs.h"

#include <cstdio>

namespace emu {

namespace {

// An unset value writes nothing, while an empty string still writes an empty element. The value
// goes in verbatim, without XML escaping, which is what lets wakeOnLan carry nested tags.
void element(std::string& out, const char* name, const std::optional<std::string>& value,
             const char* prefix = "") {
    if (!value) return;
    out += "  <";
    out += name;
    out += ">";
    out += prefix;
    out += *value;
    out += "</";
    out += name;
    out += ">\r\n";
}

}  // namespace

std::string DescriptionDocs::ddXml() const {
    if (rawDdXml) return *rawDdXml;
    std::string s =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
        "<specVersion><major>1</major><minor>0</minor></specVersion>\r\n<device>\r\n"
        "  <deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>\r\n";
    element(s, "friendlyName", friendlyName);
    s += "  <manufacturer>Vantor Corporation</manufacturer>\r\n";
    element(s, "modelName", modelName);
    element(s, "serialNumber", serialVersion);
    // The prefix is written only with a value, so an unset udn leaves no stray "uuid:".
    element(s, "UDN", udn, "uuid:");
    s += "  <serviceList>\r\n    <service>\r\n"
         "      <serviceType>urn:schemas-vantor-com:service:DigitalImaging:1</serviceType>\r\n"
         "      <serviceId>urn:schemas-vantor-com:serviceId:DigitalImaging</serviceId>\r\n"
         "      <SCPDURL>/DigitalImagingDesc.xml</SCPDURL>\r\n"
         "    </service>\r\n  </serviceList>\r\n";
    s += "</device>\r\n</root>\r\n";
    return s;
}

std::string DescriptionDocs::imagingXml() const {
    if (rawImagingXml) return *rawImagingXml;
    std::string s = "<?xml version=\"1.0\"?>\r\n<X_DigitalImagingDesc>\r\n";
    element(s, "X_ModelName", modelName);
    element(s, "X_MacAddress", macAddress);
    element(s, "X_PTP_PairingNecessity", pairingNecessity);
    element(s, "X_FirmwareVersion", firmwareVersion);
    element(s, "X_PTP_MediaServerSupport", mediaServerSupport);
    element(s, "X_PTP_ContentsTransferSupport", contentsTransferSupport);
    element(s, "X_SSH_Support", sshSupport);
    element(s, "X_SerialVersion", serialVersion);
    element(s, "X_WakeOnLAN", wakeOnLan);
    s += "</X_DigitalImagingDesc>\r\n";
    return s;
}

std::string DescriptionDocs::macText(const unsigned char mac[6]) {
    // Six pairs of digits, five colons and the terminator make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

}  // namespace emu
