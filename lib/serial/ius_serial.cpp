#include "serial/ius_serial.h"

#include <algorithm>

#include "base/error.h"
#include "crc/crc32_2.h"
#include "package/file_kind.h"
#include "records/record_view.h"
#include "serial/jump_pattern.h"

namespace vorlax {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// After the open, what arrives until the line has been quiet this long is
// dropped: the answer a killed run's frame was given, already on its way
// (256 bytes take 22 ms at 115200 baud). A line still talking at the bound
// is warned of, and the update goes on.
constexpr milliseconds QUIET = milliseconds(50);
constexpr milliseconds QUIET_BOUND = seconds(1);

constexpr std::size_t RESERVE_SIZE = 40;

// An OTA package or a record of this tool is written into the device as it
// is, like any image: its size alone would catch real images, so a record is
// known by its size and the CRC that heads it.
void warn_if_not_an_image(const ImageFile& image, std::uint64_t size, const std::string& path,
                          Warnings& warnings) {
    FileContent content;
    try {
        content = read_file_kind(image.fd(), size, path);
    } catch (const Error&) {
        return;  // the update reports it when it reads the first block
    }
    const std::string named = "app_bin '" + path + "': ";
    const std::string written = ", and its bytes are written into the device as the image";
    const std::string sent = written + "; give the application image";
    if (content.kind == FileKind::ZipArchive) {
        warnings.warn(named + "the file is a ZIP archive, such as an OTA package" + written +
                      "; for an OTA package run vorlax ius serial-package, which writes the image it holds");
        return;
    }
    if (content.kind == FileKind::Other || get_le32(content.record.data()) != record_crc_of(content.record))
        return;
    warnings.warn(named + "the file is " +
                  (content.kind == FileKind::OtaRecord ? "an OTA settings record (dfu_setting.dat)"
                                                       : "a boot settings record") +
                  " of this tool (" + std::to_string(size) + " bytes headed by their CRC)" + sent);
}

// An image file opened once, read from its start through that descriptor.
class FileImageSource final : public ImageSource {
public:
    explicit FileImageSource(const ImageFile& image) : image_(image) {}
    const std::string& name() const override { return image_.path(); }
    std::size_t read(std::span<std::uint8_t> block) override {
        const std::size_t n = image_.read(block, offset_);
        offset_ += n;
        return n;
    }
    bool goes_on() override { return image_.grew_past(offset_); }

private:
    const ImageFile& image_;
    std::uint64_t offset_ = 0;
};

}  // namespace

IUS_SERIAL::IUS_SERIAL(std::string serial_port, ProgressCallback callback_progress,
                       NoticeCallback callback_notice, const SerialTiming& timing)
    : SERIAL_TRANSPORT(std::move(serial_port), BAUDRATE),
      timing_(timing),
      callback_progress_(std::move(callback_progress)),
      callback_notice_(std::move(callback_notice)) {}

IUS_SERIAL::IUS_SERIAL(SerialLine& line, ProgressCallback callback_progress, NoticeCallback callback_notice,
                       const SerialTiming& timing)
    : SERIAL_TRANSPORT(line),
      timing_(timing),
      callback_progress_(std::move(callback_progress)),
      callback_notice_(std::move(callback_notice)) {}

IUS_SERIAL::NoticeCallback IUS_SERIAL::print_notice(std::ostream& out) {
    return [&out](std::string_view text) { out << text << std::endl; };
}

void IUS_SERIAL::start(const std::string& app_bin, const std::string& start_address_text,
                       const std::string& version_text) {
    start(app_bin, start_address_text, version_text, Warnings::none(), nullptr);
}

void IUS_SERIAL::start(const std::string& app_bin, const std::string& start_address_text,
                       const std::string& version_text, Warnings& warnings, const StageCallback& on_stage) {
    const ImageFileInput input(app_bin, start_address_text, version_text, warnings);
    const std::unique_ptr<ImageSource> source = input.open_source();
    start(input.descriptor(), *source, warnings, on_stage);
}

void IUS_SERIAL::check_init_packet(const ImageDescriptor& image) {
    IUS_SERIAL probe(std::string(), nullptr, nullptr);
    probe.app = image;
    (void)serialize_with_crc(probe.crc, [&probe] { return probe.get_init_pkt_byte_array(); });
}

ImageFileInput::ImageFileInput(const std::string& app_bin, const std::string& start_address_text,
                               const std::string& version_text, Warnings& warnings)
    // A missing image fails here, before any text is read.
    : file_(app_bin) {
    descriptor_ = read_image_descriptor(
        {start_address_text, version_text, app_bin}, /*required=*/true, ReadOrder::AddressImageVersion,
        {"--app_start_address", "--app_version", "app_bin"}, warnings, &file_);
    // Checked before the port is opened: a value that does not fit its word
    // must fail before the device has been sent into its boot loader.
    IUS_SERIAL::check_init_packet(descriptor_);
    // A file of a format with addresses was read as one already.
    if (file_.format() == ImageFormat::Bin) warn_if_not_an_image(file_, descriptor_.size, app_bin, warnings);
}

std::unique_ptr<ImageSource> ImageFileInput::open_source() const {
    return std::make_unique<FileImageSource>(file_);
}

void IUS_SERIAL::start(const ImageDescriptor& image, ImageSource& source, Warnings& warnings,
                       const StageCallback& on_stage) {
    app = image;
    init_pkt_ = serialize_with_crc(crc, [this] { return get_init_pkt_byte_array(); });
    run(source, warnings, on_stage);
}

void IUS_SERIAL::run(ImageSource& source, Warnings& warnings, const StageCallback& on_stage) {
    source_ = &source;
    callback_stage_ = on_stage;
    open();
    if (!discard_until_quiet(QUIET, QUIET_BOUND))
        warnings.warn(
            "the serial line kept talking after the port was opened: not quiet for 50 ms "
            "within 1 s; the update goes on, and what still arrives may be taken for an answer");
    if (callback_stage_) callback_stage_(Stage::port_open);
    jumpToMasterBoot();
    pause(timing_.jump_pause);
    ping();
    send_init_pkt();
    send_app_bin();
    check_image_unchanged();
    send_post_validate();
    send_activate_reset();
    // The port stays open until this object goes: the device is resetting.
}

std::vector<std::uint8_t> IUS_SERIAL::get_init_pkt_byte_array() const {
    RecordWriter w;
    w.word(crc, "crc");
    app.write(w, "app");
    const std::array<std::uint8_t, RESERVE_SIZE> reserve = [] {
        std::array<std::uint8_t, RESERVE_SIZE> r{};
        r.fill(0xFF);
        return r;
    }();
    w.bytes(reserve);
    return std::move(w.result());
}

std::optional<std::uint8_t> IUS_SERIAL::exchange(OP_CODE op, std::span<const std::uint8_t> payload,
                                                 milliseconds wait) {
    frame_.fill(0);
    frame_[0] = FRAME_MARKER;
    frame_[1] = static_cast<std::uint8_t>(op);
    std::copy(payload.begin(), payload.end(), frame_.begin() + 2);
    send(frame_);
    const std::vector<std::uint8_t> answer = receive(wait);
    answered_ = answered_ || !answer.empty();
    if (answer.size() != FRAME_SIZE || answer[0] != frame_[0] || answer[1] != frame_[1]) return std::nullopt;
    return answer[2];
}

void IUS_SERIAL::checked_exchange(OP_CODE op, std::span<const std::uint8_t> payload, milliseconds wait,
                                  const char* not_good, const char* fail) {
    const std::optional<std::uint8_t> result = exchange(op, payload, wait);
    if (!result) throw Error(not_good);
    if (*result != static_cast<std::uint8_t>(OP_RESULT::Success)) throw Error(fail);
}

void IUS_SERIAL::jumpToMasterBoot() {
    // A device already in its boot loader may not answer; that is reported,
    // and the ping decides whether the update goes on.
    if (!exchange(OP_CODE::JumpToMasterBoot, JUMP_PATTERN, timing_.jump_wait))
        callback_notice_("JumpToMasterBoot Not or Wrong Response.");
}

void IUS_SERIAL::ping() {
    if (exchange(OP_CODE::Ping, {}, timing_.ping_wait)) return;
    // Silence from the first frame on points at the set-up, not at the protocol.
    constexpr const char* silent =
        "\nNo byte at all came back from the port: check that the device is powered, its cable, "
        "and the port name given with --serial_port";
    throw Error(std::string("Ping Not or Wrong Response.") + (answered_ ? "" : silent));
}

void IUS_SERIAL::send_init_pkt() {
    checked_exchange(OP_CODE::InitPkt, init_pkt_, timing_.step_wait, "Init pkt Not or Wrong Response.",
                     "Init pkt response fail.");
}

void IUS_SERIAL::send_app_bin() {
    if (callback_stage_) callback_stage_(Stage::transfer_begins);
    while (offset_ < app.size) {
        const std::uint64_t left = app.size - offset_;
        const std::size_t block_size = left < BLOCK_SIZE ? static_cast<std::size_t>(left) : BLOCK_SIZE;
        create_app_bin_packet(block_size);
        send_pkt_header();
        for (std::size_t at = 0; at < block_size; at += PIECE_SIZE)
            send_pkt(at, std::min(PIECE_SIZE, block_size - at));
        offset_ += block_size;
        if (callback_progress_) callback_progress_(block_size);
    }
}

// The device validates what it received against the init packet; an image
// edited while it was sent is reported as that, not as the device's refusal.
void IUS_SERIAL::check_image_unchanged() {
    const bool longer = source_->goes_on();
    if (!longer && sent_crc_ == app.crc) return;
    throw Error(changed_while(source_->name(), "the image was sent",
                              {app.size, static_cast<std::uint32_t>(app.crc)},
                              {longer ? app.size + 1 : app.size, sent_crc_}));
}

void IUS_SERIAL::create_app_bin_packet(std::size_t block_size) {
    const std::span<std::uint8_t> block = std::span(block_).first(block_size);
    if (source_->read(block) < block_size)
        throw Error(source_->name() + ": file became shorter while it was being sent");
    sent_crc_ = CRC32_2().from_array(block, sent_crc_);
    block_size_ = block_size;
    put_le32(block_header_.data(), static_cast<std::uint32_t>(offset_));
    put_le32(block_header_.data() + 4, static_cast<std::uint32_t>(block_size));
    put_le32(block_header_.data() + 8, CRC32_2().from_array(block_.data(), block_size));
}

void IUS_SERIAL::send_pkt_header() {
    checked_exchange(OP_CODE::Pkt_header, block_header_, timing_.step_wait,
                     "Pkt_header Not or Wrong Response.", "Pkt_header response fail.");
}

void IUS_SERIAL::send_pkt(std::size_t at, std::size_t length) {
    std::array<std::uint8_t, 1 + PIECE_SIZE> payload{};
    payload[0] = static_cast<std::uint8_t>(length);
    std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(at), length, payload.begin() + 1);
    checked_exchange(OP_CODE::Pkt, std::span(payload).first(1 + length), timing_.step_wait,
                     "Pkt Not or Wrong Response.", "Pkt response fail.");
}

void IUS_SERIAL::send_post_validate() {
    checked_exchange(OP_CODE::PostValidate, {}, timing_.post_validate_wait,
                     "Post Validate Not or Wrong Response.", "Post Validate response fail.");
}

void IUS_SERIAL::send_activate_reset() {
    const std::optional<std::uint8_t> result =
        exchange(OP_CODE::ActivateReset, {}, timing_.activate_reset_wait);
    if (!result) throw Error("ActivateReset Not or Wrong Response.");
    if (*result != static_cast<std::uint8_t>(OP_RESULT::Success))
        throw Error("ActivateReset response fail. error --> " + std::to_string(*result));
}

}  // namespace vorlax
