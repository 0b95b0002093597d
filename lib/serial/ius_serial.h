#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/warnings.h"
#include "os/file_io.h"
#include "records/image_descriptor.h"
#include "records/image_facts.h"
#include "records/record_writer.h"
#include "serial/serial_transport.h"

namespace vorlax {

// The command opcodes of the image update protocol, byte 1 of every frame.
enum class OP_CODE : std::uint8_t {
    Ping = 1,
    InitPkt = 2,
    Pkt_header = 3,
    Pkt = 4,
    PostValidate = 5,
    ActivateReset = 6,
    JumpToMasterBoot = 7,
};

// The result codes in byte 2 of a response; anything but Success is a failure.
enum class OP_RESULT : std::uint8_t {
    Success = 0,
    Fail = 1,
};

// The waits for the device's answers and the pause after the jump request:
// the device's contract, which every run of the tool keeps. Only tests whose
// point is not a wait give an update shorter ones.
struct SerialTiming {
    std::chrono::milliseconds jump_wait = SERIAL_TRANSPORT::DEFAULT_TIMEOUT;
    // Time the device needs to leave the application and start its boot loader.
    std::chrono::milliseconds jump_pause = std::chrono::seconds(1);
    // The loader may erase flash before answering a ping.
    std::chrono::milliseconds ping_wait = std::chrono::seconds(20);
    std::chrono::milliseconds step_wait = SERIAL_TRANSPORT::DEFAULT_TIMEOUT;  // init packet, blocks
    // The loader checks the whole image on validation.
    std::chrono::milliseconds post_validate_wait = std::chrono::seconds(100);
    std::chrono::milliseconds activate_reset_wait = std::chrono::seconds(20);
};

// Where an update reads the image it sends: its bytes in order, one block at
// a time, so that memory holds one block whatever the image's size.
class ImageSource {
public:
    ImageSource() = default;
    virtual ~ImageSource() = default;
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    // Names the image in messages.
    virtual const std::string& name() const = 0;
    // Fills `block` with the image's next bytes; returns how many, fewer
    // only at its end.
    virtual std::size_t read(std::span<std::uint8_t> block) = 0;
    // Whether a byte follows those read so far: the image has grown.
    virtual bool goes_on() = 0;
};

// An image file made ready for updates: opened once, its start address, size,
// CRC and version read from the option texts, and warned of as
// IUS_SERIAL::start warns, all before any port is opened. Each update reads it
// through a source of its own (positioned reads of the one descriptor), so
// several devices can be sent it at once.
class ImageFileInput {
public:
    ImageFileInput(const std::string& app_bin, const std::string& start_address_text,
                   const std::string& version_text, Warnings& warnings);

    const ImageDescriptor& descriptor() const { return descriptor_; }
    const ImageFile& file() const { return file_; }
    // The image's bytes from its start, read as they are sent.
    std::unique_ptr<ImageSource> open_source() const;

private:
    ImageFile file_;
    ImageDescriptor descriptor_;
};

// Writes one application image into the device's boot loader over a serial
// line: jump request, ping, init packet, the image in blocks of 4096 bytes
// sent as pieces of 253, validation, activation. Strictly one 256-byte frame
// in flight, no retries, nothing sent after a failure; memory holds one block
// and one frame, never the whole image.
class IUS_SERIAL : public SERIAL_TRANSPORT {
public:
    static constexpr std::uint32_t BAUDRATE = 115200;
    static constexpr std::size_t FRAME_SIZE = 256;
    static constexpr std::uint8_t FRAME_MARKER = 0xAA;
    static constexpr std::size_t BLOCK_SIZE = 4096;
    static constexpr std::size_t PIECE_SIZE = 253;  // what fits after the three header bytes
    static constexpr std::size_t INIT_PKT_SIZE = 60;

    // Called with the size of every block the device has acknowledged.
    using ProgressCallback = std::function<void(std::uint64_t)>;
    // Shows a report that does not end the update (the unanswered jump request).
    using NoticeCallback = std::function<void(std::string_view)>;
    // The moments of an update that a display marks.
    enum class Stage {
        port_open,        // the input is read and the port open: the update begins
        transfer_begins,  // the device took the init packet: the image's blocks follow
    };
    using StageCallback = std::function<void(Stage)>;

    // Over the real port `serial_port` at BAUDRATE; touches no device.
    IUS_SERIAL(std::string serial_port, ProgressCallback callback_progress, NoticeCallback callback_notice,
               const SerialTiming& timing = {});
    // Over `line`, which must outlive this object.
    IUS_SERIAL(SerialLine& line, ProgressCallback callback_progress, NoticeCallback callback_notice,
               const SerialTiming& timing = {});

    // Runs the whole update; returns once the device has acknowledged the
    // activation, fails with the failed step's message otherwise. The option
    // texts are read here; a text or image that cannot be read fails before
    // the port is opened.
    void start(const std::string& app_bin, const std::string& start_address_text,
               const std::string& version_text);
    // The same, warning on `warnings` of input that is valid but almost
    // certainly not meant (a hex value without its prefix; an image that is
    // empty, a ZIP archive or a record of this tool) and telling `on_stage`
    // (if set) of each stage reached.
    void start(const std::string& app_bin, const std::string& start_address_text,
               const std::string& version_text, Warnings& warnings, const StageCallback& on_stage);
    // The same for an image already described (start address, size, CRC,
    // version) whose bytes `source` gives as they are sent; what was sent not
    // matching `image` fails before the validation, as an image file that
    // changed does. `source` must outlive the call.
    void start(const ImageDescriptor& image, ImageSource& source, Warnings& warnings,
               const StageCallback& on_stage);

    // Fails as start() does before the port is opened when `image` does not
    // fit the init packet's words.
    static void check_init_packet(const ImageDescriptor& image);

    // The plain notice: the text as one line on `out`.
    static NoticeCallback print_notice(std::ostream& out);

    // The image's size as measured for the init packet, once start() has read it.
    std::uint64_t image_size() const { return app.size; }

private:
    // Init packet fields, held wider than their words until serialization.
    std::uint64_t crc = ERASED;
    ImageDescriptor app;

    std::vector<std::uint8_t> get_init_pkt_byte_array() const;

    // The update itself, once the init packet is built: from the port's opening on.
    void run(ImageSource& source, Warnings& warnings, const StageCallback& on_stage);

    void jumpToMasterBoot();
    void ping();
    void send_init_pkt();
    void send_app_bin();
    void check_image_unchanged();
    void create_app_bin_packet(std::size_t block_size);
    void send_pkt_header();
    void send_pkt(std::size_t at, std::size_t length);
    void send_post_validate();
    void send_activate_reset();

    // Sends one frame of `op` with `payload` and checks the answer: exactly
    // 256 bytes repeating the marker and the opcode. Returns the result byte,
    // or nothing when the answer is not good.
    std::optional<std::uint8_t> exchange(OP_CODE op, std::span<const std::uint8_t> payload,
                                         std::chrono::milliseconds wait);
    // As exchange, for steps whose result byte must be Success.
    void checked_exchange(OP_CODE op, std::span<const std::uint8_t> payload, std::chrono::milliseconds wait,
                          const char* not_good, const char* fail);

    SerialTiming timing_;
    ProgressCallback callback_progress_;
    NoticeCallback callback_notice_;
    StageCallback callback_stage_;
    bool answered_ = false;  // whether any byte at all came back
    std::vector<std::uint8_t> init_pkt_;
    ImageSource* source_ = nullptr;
    std::uint64_t offset_ = 0;
    std::uint32_t sent_crc_ = 0xFFFFFFFF;  // of the blocks sent so far
    std::array<std::uint8_t, FRAME_SIZE> frame_{};
    std::array<std::uint8_t, BLOCK_SIZE> block_{};
    std::size_t block_size_ = 0;
    std::array<std::uint8_t, 12> block_header_{};
};

}  // namespace vorlax
