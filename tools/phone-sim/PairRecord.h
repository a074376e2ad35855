#pragma once
// The pairing between this computer and the simulated phone, made fresh at start as a real
// pairing makes it: a root CA, a host certificate and a device certificate signed by it
// (RSA 2048, SHA-256), the host's identifier and the computer's SystemBUID. usbmuxd hands the
// record to clients (ReadPairRecord); lockdownd checks their HostID against it and serves its
// TLS session with the device certificate. Immutable once made, so any thread may read it.

#include <string>

namespace vantry::sim {

struct PairRecord {
    // PEM text of each certificate and key (keys in the traditional "RSA PRIVATE KEY" form
    // libimobiledevice reads).
    std::string rootCertificate;
    std::string rootPrivateKey;
    std::string hostCertificate;
    std::string hostPrivateKey;
    std::string deviceCertificate;
    std::string devicePrivateKey;  // stays on the phone; never in the record's plist
    std::string devicePublicKey;   // PEM "RSA PUBLIC KEY", what lockdownd tells before Pair
    std::string hostId;            // upper-case UUIDs
    std::string systemBuid;
    std::string wifiMacAddress;

    // Makes a new pairing. Throws Fail when OpenSSL cannot.
    static PairRecord make();

    // The record as usbmuxd's ReadPairRecord carries it in PairRecordData: an XML dictionary
    // with the certificates and the host and root keys as data, HostID, SystemBUID and
    // WiFiMACAddress.
    std::string plist() const;
};

}  // namespace vantry::sim
