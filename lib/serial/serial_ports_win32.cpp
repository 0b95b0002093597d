// In this order: the SetupAPI headers build on windows.h, and initguid.h
// before devguid.h defines GUID_DEVCLASS_PORTS here, so no GUID library is
// needed.
#include <windows.h>

#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "os/system_text_win32.h"
#include "serial/serial_ports.h"

namespace vorlax {

namespace {

// The device information set of the present ports, destroyed on every way out.
class PortDevices {
public:
    PortDevices() : set_(::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT)) {
        if (set_ == INVALID_HANDLE_VALUE)
            throw Error("cannot list the serial ports: " +
                        system_text(::GetLastError(), ErrorWording::format_message));
    }
    ~PortDevices() { ::SetupDiDestroyDeviceInfoList(set_); }
    PortDevices(const PortDevices&) = delete;
    PortDevices& operator=(const PortDevices&) = delete;
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

// A text property of the device (the first string of a list), or "".
std::wstring property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which) {
    std::vector<wchar_t> buffer(256);
    DWORD needed = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::SetupDiGetDeviceRegistryPropertyW(set, &device, which, nullptr,
                                                reinterpret_cast<PBYTE>(buffer.data()),
                                                static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &needed))
            return std::wstring(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return L"";
        buffer.assign(needed / sizeof(wchar_t) + 1, L'\0');
    }
    return L"";
}

// The COM name the port's driver gave it, from the device's registry key.
std::wstring port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return L"";
    wchar_t name[256] = {};
    DWORD size = sizeof(name) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status =
        ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<LPBYTE>(name), &size);
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return L"";
    return std::wstring(name, wcsnlen(name, sizeof(name) / sizeof(wchar_t)));
}

std::wstring instance_id(HDEVINFO set, SP_DEVINFO_DATA& device) {
    wchar_t id[512] = {};
    if (!::SetupDiGetDeviceInstanceIdW(set, &device, id, sizeof(id) / sizeof(wchar_t), nullptr)) return L"";
    return std::wstring(id, wcsnlen(id, sizeof(id) / sizeof(wchar_t)));
}

// The four hex digits after "VID_" or "PID_" in a hardware id such as
// "USB\VID_1A86&PID_7523&REV_0264" or "FTDIBUS\COMPORT&VID_0403&PID_6001".
std::string usb_id(const std::string& hardware_id, const std::string& label) {
    const std::size_t at = hardware_id.find(label);
    if (at == std::string::npos || at + label.size() + 4 > hardware_id.size()) return "";
    const std::string digits = hardware_id.substr(at + label.size(), 4);
    const bool hex = std::all_of(digits.begin(), digits.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    return hex ? digits : "";
}

// A USB device's instance id ends in its serial number, as in
// "USB\VID_0403&PID_6001\A50285BI"; a device without one gets a generated
// part holding '&' there.
std::string usb_serial(const std::string& id) {
    if (!id.starts_with("USB\\")) return "";
    const std::size_t last = id.rfind('\\');
    const std::string tail = id.substr(last + 1);
    return tail.find('&') == std::string::npos ? tail : "";
}

// The COM names of HARDWARE\DEVICEMAP\SERIALCOMM, where every serial driver
// enters its ports: some virtual ports (and Wine's) are in no device class.
std::vector<std::string> serialcomm_names() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256] = {};
        wchar_t data[256] = {};
        DWORD name_size = sizeof(value_name) / sizeof(wchar_t);
        DWORD data_size = sizeof(data) - sizeof(wchar_t);
        DWORD type = 0;
        const LONG status = ::RegEnumValueW(key, index, value_name, &name_size, nullptr, &type,
                                            reinterpret_cast<LPBYTE>(data), &data_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        names.push_back(narrow(std::wstring(data, wcsnlen(data, sizeof(data) / sizeof(wchar_t)))));
    }
    ::RegCloseKey(key);
    return names;
}

}  // namespace

std::vector<SerialPortEntry> list_serial_ports() {
    const PortDevices devices;
    std::vector<SerialPortEntry> ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(devices.get(), index, &device); ++index) {
        SerialPortEntry port;
        port.name = narrow(port_name(devices.get(), device));
        // The Ports class holds printer ports (LPT1) too.
        if (!ascii_lower(port.name).starts_with("com")) continue;
        port.description = narrow(property(devices.get(), device, SPDRP_FRIENDLYNAME));
        const std::string hardware_id =
            ascii_lower(narrow(property(devices.get(), device, SPDRP_HARDWAREID)));
        port.vendor_id = usb_id(hardware_id, "vid_");
        port.product_id = usb_id(hardware_id, "pid_");
        port.serial_number = usb_serial(narrow(instance_id(devices.get(), device)));
        ports.push_back(std::move(port));
    }
    for (const std::string& name : serialcomm_names()) {
        const auto listed = [&name](const SerialPortEntry& port) { return port.name == name; };
        if (name.empty() || std::any_of(ports.begin(), ports.end(), listed)) continue;
        SerialPortEntry port;
        port.name = name;
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(), [](const SerialPortEntry& a, const SerialPortEntry& b) {
        return port_name_before(a.name, b.name);
    });
    return ports;
}

}  // namespace vorlax
