/*
 * Prints usage text, either for one command or for the entire table. The option table given to
 * getopt_long is built from the help table in the same order, so the index the parser reports is
 * also the index of the text to print. A lookup that finds nothing falls back to the full listing,
 * and the result is 0 either way.
 */
#include <getopt.h>

#include <cstdio>

#include "cli/cli.h"

namespace {

const char* const __g_Info__ = "KORVANE-VN3-VS6-SIG-module : Ver-0.13";

// The name doubles as the long option to match, so it stands without leading dashes. The other two
// texts are printed as they are, which is why the lines bring their own tabs and newlines.
struct HelpEntry {
  const char* name;
  const char* usage;
  const char* lines;
};

const HelpEntry kHelp[] = {
    {"rsagen", "--rsagen --keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
     "\t\tkeylen        : RSA key length:1024,2048,4096\n"
     "\t\texp           : Exponent of RSA:3,0x10001,0x1374B\n"
     "\t\tned           : RSA key file name\n"
     "\t\tnex           : RSA PUK file name\n"
     "\t\tnxd           : RSA PRVK file name\n"
     "\t\ttxt           : RSA key file with text format\n"
     "\t\taes           : AES key file without IV,PQ series used only\n"},
    {"keysig",
     "--keysig --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey "
     "--output sig-rsa-key",
     "\t\trkey1[2,3,4]  : root RSA public key for create keymax\n"
     "\t\tukey1         : user RSA public key for create keymax\n"
     "\t\tskey          : root RSA private key for signature keymax\n"
     "\t\toutput        : signatured keymax\n"},
    {"keybnd", "--keybnd --ukey file --rootkeymax file [--aeskey file] --output file",
     "\t\tukey       : user RSA key to be used for secure boot\n"
     "\t\trootkeymax : signatured keymax for secure boot\n"
     "\t\taeskey     : AES key to be used for secure boot\n"
     "\t\toutput     : keys package for secure boot\n"},
    {"bootsig", "--bootsig --input file --krvuserkey file --output file ",
     "\t\tinput       : uboot image to be processed for normal or secure boot\n"
     "\t\tkrvuserkey  : korvane key package for secure boot\n"
     "\t\toutput      : signatured and encrypted uboot image\n"},
    {"imgsig", "--imgsig --input file --krvuserkey file --output file",
     "\t\tinput      : image to be processed for secure boot\n"
     "\t\tkrvuserkey : korvane key package for secure boot\n"
     "\t\toutput     : signatured and encrypted kernel image\n"},
    {"binsig", "--binsig --input file --krvuserkey file --output file",
     "\t\tinput\t   : binary file to be processed for secure boot\n"
     "\t\tkrvuserkey : korvane key package for secure boot\n"
     "\t\toutput\t   : signatured and encrypted binary file\n"},
};
constexpr int kHelpCount = sizeof kHelp / sizeof kHelp[0];

}  // namespace

int krv_show_help(int argc, char** argv) {
  const char* prog = argv && argv[0] ? argv[0] : "krv_encrypt_pqt";
  int selected = -1;
  // With only the program and the command word there is nothing to look up, so everything is
  // listed.
  if (argc > 2 && argv) {
    // One lookup, continuing from where the command match left the parser.
    option table[kHelpCount + 1];
    for (int i = 0; i < kHelpCount; ++i) table[i] = option{kHelp[i].name, no_argument, nullptr, 0};
    // getopt_long recognises the end of the table by this all-zero entry, hence the extra slot.
    table[kHelpCount] = option{nullptr, 0, nullptr, 0};
    // Words that are no option come back as code 1 and are passed over; the first option decides.
    int index = -1;
    int rc;
    do rc = getopt_long(argc, argv, "-", table, &index);
    while (rc == 1);
    // The parser gives -1 when the arguments run out and '?' for an option it cannot match; both
    // keep the full listing. "--imgsig" sets index to 4, and the prefix "--bin" fits only binsig
    // and gives 5.
    if (rc != -1 && rc != '?' && index >= 0 && index < kHelpCount) selected = index;
  }

  std::printf("\n\t%s Built on %s %s\n", __g_Info__, __DATE__, __TIME__);
  if (selected >= 0) {
    std::printf("\n\t%s %s\n%s\n", prog, kHelp[selected].usage, kHelp[selected].lines);
  } else {
    for (const HelpEntry& e : kHelp) std::printf("\n\t%s %s\n%s", prog, e.usage, e.lines);
  }
  return 0;
}
