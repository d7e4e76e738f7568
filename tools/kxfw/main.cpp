// kxfw: makes and inspects firmware files.
//   kxfw make --product N --version V --in image.bin --out file.fw [--load-address A] [--encipher]
//   kxfw make --display 16|32 --version V --in image.bin --out file.fw [--encipher]
//   kxfw show FILE [--json]
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "firmware_format.h"
#include "product_fit.h"

namespace {

using kxfw::HeaderFields;

// Product type of the display module's chip; --display makes a file for this product.
constexpr unsigned kDisplayProduct = 18;

// Prints the message to stderr with the kxfw prefix and returns exit status 1, so callers can
// return its result directly.
int Fail(const std::string& message) {
  std::fprintf(stderr, "kxfw: %s\n", message.c_str());
  return 1;
}

// Reads the whole file as bytes. Returns false when the file cannot be opened or a read error sets
// badbit; an empty file gives true and no bytes.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Creates or truncates the file. Success is judged by the stream state after the write, so a
// failed open or a failed write both give false.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A 32-bit number in decimal or, with 0x, hexadecimal.
std::optional<uint32_t> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  unsigned long long value = 0;
  try {
    // A leading 0x or 0X selects base 16, which stoull accepts with its prefix, so "0x10" gives
    // 16. Any other text is read as decimal.
    value = std::stoull(text, &used, text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 16 : 10);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Rejects trailing text ("12ab" stops with used 2), values above 32 bits, and a leading minus,
  // which stoull would otherwise accept and wrap around.
  if (used != text.size() || value > 0xFFFFFFFFull || text[0] == '-') return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Cipher parameters that differ from file to file but not from run to run:
// an FNV-1a hash of the header fields and the payload.
void ChooseCipherParameters(const std::vector<uint8_t>& payload, HeaderFields* fields) {
  // Bytes are mixed in this order: family, target, version and load address, each low byte first,
  // then every payload byte. The tag, image checksum and minimum version take no part.
  uint64_t hash = 0xCBF29CE484222325ull;
  auto mix = [&hash](uint8_t byte) { hash = (hash ^ byte) * 0x100000001B3ull; };
  for (uint32_t v : {fields->family, fields->target, fields->version, fields->loadAddress})
    for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(v >> (8 * i)));
  for (uint8_t b : payload) mix(b);
  // The low half of the 64-bit hash becomes cipher A and the high half cipher B.
  fields->cipherA = static_cast<uint32_t>(hash);
  fields->cipherB = static_cast<uint32_t>(hash >> 32);
}

struct MakeOptions {
  unsigned product = 0;
  unsigned displayClockMHz = 0;  // a file for the display module's chip on this UART clock
  // Numeric options stay text so that Make can tell an absent option (empty) from 0 and report
  // unparsable input by name.
  std::string version, in, out, loadAddress, family, target, tag, imageChecksum, minimumVersion;
  bool encipher = false;
};

int Make(MakeOptions o) {
  // --display forces product 18, so the size and path checks below use the display chip's flash.
  if (o.displayClockMHz != 0) o.product = kDisplayProduct;
  // ProductOf returns a bare ProductInfo for types outside 1 to 28, so the range check may follow
  // it.
  const kxfw::ProductInfo product = kxfw::ProductOf(o.product);
  if (o.product < 1 || o.product > 28) return Fail("--product must be a product type from 1 to 28");
  std::vector<uint8_t> payload;
  if (!ReadFile(o.in, &payload)) return Fail("cannot read " + o.in);
  // The whole file, header included, must stay within the product's file size limit.
  if (payload.size() + kxfw::kHeaderSize > product.flash.FileSizeLimit())
    return Fail("the image has " + std::to_string(payload.size()) + " bytes; product " + std::to_string(o.product) +
                " takes files of at most " + std::to_string(product.flash.FileSizeLimit()) + " bytes");
  // A product with no update path needs both codes given explicitly. FileFits rejects every file
  // for such a product, so the warning at the end always follows.
  if (product.path == kxfw::UpdatePath::None && (o.family.empty() || o.target.empty()))
    return Fail("no update of product " + std::to_string(o.product) +
                " has header rules of its own: give --family and --target");

  // Display files start from DisplayFields. Other files start from the product's first rule and,
  // for bootloader products, a computed image checksum.
  HeaderFields fields =
      o.displayClockMHz != 0 ? kxfw::DisplayFields(o.displayClockMHz) : kxfw::DefaultFields(product, payload);
  // Each entry points at its text option and the field it overrides. An empty text keeps the
  // default, and the first unparsable text ends the run, naming its option.
  struct NumberOption {
    const std::string& text;
    const char* name;
    uint32_t* field;
  } numbers[] = {{o.version, "--version", &fields.version},
                 {o.loadAddress, "--load-address", &fields.loadAddress},
                 {o.family, "--family", &fields.family},
                 {o.target, "--target", &fields.target},
                 {o.imageChecksum, "--image-checksum", &fields.imageChecksum},
                 {o.minimumVersion, "--minimum-version", &fields.minimumVersion}};
  for (const NumberOption& n : numbers) {
    if (n.text.empty()) continue;
    const auto value = ParseNumber(n.text);
    if (!value) return Fail(std::string(n.name) + " takes a 32-bit number (decimal or 0x...), not '" + n.text + "'");
    *n.field = *value;
  }
  if (!o.tag.empty()) {
    // A given tag must be exactly four characters; with no tag the product's default stays.
    if (o.tag.size() != 4) return Fail("--tag takes four characters");
    fields.tag = o.tag;
  }
  // Runs after every override, so the cipher parameters follow the final header fields and
  // payload; the same inputs always give the same A and B.
  ChooseCipherParameters(payload, &fields);
  const std::vector<uint8_t> file = kxfw::MakeFirmwareFile(fields, payload, o.encipher);
  if (!WriteFile(o.out, file)) return Fail("cannot write " + o.out);

  // Judged on the plain file: the display update sends the payload without
  // its trailing 0xFF bytes, which only the plain payload shows.
  const auto summary = kxfw::SummariseFile(kxfw::MakeFirmwareFile(fields, payload, false));
  bool fits = false;
  // The file is already written at this point. A product missing from the fit list only causes a
  // warning, and the exit status stays 0.
  for (unsigned p : kxfw::ProductsFitting(*summary)) fits |= p == o.product;
  if (!fits)
    std::fprintf(stderr, "kxfw: warning: the update of product %u would refuse %s (header fields or size)\n",
                 o.product, o.out.c_str());
  return 0;
}

// Escapes bytes outside printable ASCII, and also the double quote and backslash, as \xNN. A tag
// of four zero bytes thus prints as \x00\x00\x00\x00.
std::string Printable(const std::string& tag) {
  std::string out;
  for (unsigned char c : tag) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

int Show(const std::string& path, bool json) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes)) return Fail("cannot read " + path);
  const auto s = kxfw::SummariseFile(bytes);
  if (!s) return Fail(path + " has " + std::to_string(bytes.size()) + " bytes, less than a header");
  // Empty unless the file is recognised and its checksum is good.
  const std::vector<unsigned> products = kxfw::ProductsFitting(*s);
  const HeaderFields& f = s->fields;
  if (json) {
    nlohmann::json j = {{"size", s->size},
                        {"payloadSize", s->payloadSize},
                        {"signature", Printable(s->signature)},
                        {"enciphered", s->enciphered},
                        {"recognised", s->recognised},
                        {"zeroField", s->zeroField},
                        {"familyCode", f.family},
                        {"targetCode", f.target},
                        {"mcuTag", Printable(f.tag)},
                        {"version", f.version},
                        {"minimumVersion", f.minimumVersion},
                        {"loadAddress", f.loadAddress},
                        {"imageChecksum", f.imageChecksum},
                        {"cipherA", f.cipherA},
                        {"cipherB", f.cipherB},
                        {"fileChecksum", s->fileChecksum},
                        {"checksumGood", s->checksumGood},
                        {"products", products}};
    std::printf("%s\n", j.dump().c_str());
    return 0;
  }
  std::string fitting;
  for (unsigned p : products) fitting += (fitting.empty() ? "" : " ") + std::to_string(p);
  std::printf("file             %s (%zu bytes, payload %zu)\n", path.c_str(), s->size, s->payloadSize);
  std::printf("signature        %s (%s)\n", Printable(s->signature).c_str(),
              !s->recognised ? "not a firmware file" : s->enciphered ? "enciphered" : "plain");
  std::printf("zero field       %u\n", s->zeroField);
  std::printf("checksum         %s (file checksum 0x%08x)\n", s->checksumGood ? "good" : "BAD", s->fileChecksum);
  std::printf("family code      %u\n", f.family);
  std::printf("target code      %u\n", f.target);
  std::printf("mcu tag          \"%s\"\n", Printable(f.tag).c_str());
  std::printf("version          0x%x\n", f.version);
  std::printf("minimum version  0x%x\n", f.minimumVersion);
  std::printf("load address     0x%x\n", f.loadAddress);
  std::printf("image checksum   0x%08x\n", f.imageChecksum);
  std::printf("cipher A         0x%08x\n", f.cipherA);
  std::printf("cipher B         0x%08x\n", f.cipherB);
  std::printf("fits products    %s\n", fitting.empty() ? "none" : fitting.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kxfw: makes and inspects firmware files of the wheels"};
  // Exactly one subcommand must be given, so when make was not chosen, the last line of main runs
  // show.
  app.require_subcommand(1);

  MakeOptions make;
  CLI::App* makeCommand = app.add_subcommand("make", "build a firmware file from a flash image");
  CLI::Option* productOption =
      makeCommand->add_option("--product", make.product, "product type the file is for (1-28)");
  // --display accepts only 16 or 32 and cannot be combined with --product.
  CLI::Option* displayOption = makeCommand
      ->add_option("--display", make.displayClockMHz,
                   "a file for the display module's chip (product 18) on this UART clock in MHz: 16 or 32")
      ->check(CLI::IsMember({16, 32}))
      ->excludes(productOption);
  makeCommand->add_option("--version", make.version, "firmware version of the image")->required();
  makeCommand->add_option("--in", make.in, "the flash image (payload)")->required();
  makeCommand->add_option("--out", make.out, "the firmware file to write")->required();
  makeCommand->add_option("--load-address", make.loadAddress, "device address of the first byte");
  makeCommand->add_flag("--encipher", make.encipher, "encipher the payload (\"FZFG\")");
  makeCommand->add_option("--family", make.family, "family code (default: the product's)");
  makeCommand->add_option("--target", make.target, "target code (default: the product's)");
  makeCommand->add_option("--tag", make.tag, "four-character microcontroller tag (default: the product's)");
  makeCommand->add_option("--image-checksum", make.imageChecksum,
                          "checksum the device keeps (default: computed for the bootloader products)");
  makeCommand->add_option("--minimum-version", make.minimumVersion, "lowest version an application may have");

  std::string showPath;
  bool showJson = false;
  CLI::App* showCommand = app.add_subcommand("show", "print a firmware file's header, checksum and products");
  showCommand->add_option("FILE", showPath, "the firmware file")->required();
  showCommand->add_flag("--json", showJson, "one JSON object");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (*makeCommand) {
    // Neither option is required on its own, so one of them is demanded here; the exclusion above
    // rules out giving both.
    if (!*productOption && !*displayOption) return app.exit(CLI::RequiredError("--product or --display"));
    return Make(make);
  }
  return Show(showPath, showJson);
}
