// The two description documents an emulated camera serves: /dd.xml (the UPnP device description: friendly
// name, maker, model name, serial number, UDN, the imaging service) and
// /DigitalImagingDesc.xml (model, MAC address, firmware and capability elements). Every element can
// be left out, and either document can be replaced by raw text for broken-input tests.
#pragma once

#include <optional>
#include <string>

namespace emu {

struct DescriptionDocs {
    std::optional<std::string> friendlyName = std::string("Emulated Camera");
    std::optional<std::string> udn = std::string("00000000-0000-1010-8000-0123456789ab");  // after "uuid:"
    std::optional<std::string> modelName = std::string("ZRDA-2");
    std::optional<std::string> macAddress = std::string("00:1a:2b:3c:4d:5e");
    std::optional<std::string> pairingNecessity = std::string("Necessary");
    std::optional<std::string> firmwareVersion = std::string("2.00");
    std::optional<std::string> mediaServerSupport = std::string("Enable");
    std::optional<std::string> contentsTransferSupport = std::string("Enable");
    std::optional<std::string> sshSupport = std::string("Disable");
    std::optional<std::string> serialVersion = std::string("SN0001");
    // The whole content of <X_WakeOnLAN>, for example "<X_Function >Enable</X_Function>".
    std::optional<std::string> wakeOnLan;

    // When set, served instead of the generated document.
    std::optional<std::string> rawDdXml;
    std::optional<std::string> rawImagingXml;

    std::string ddXml() const;
    std::string imagingXml() const;

    // "aa:bb:cc:dd:ee:ff" from six bytes.
    static std::string macText(const unsigned char mac[6]);
};

}  // namespace emu
