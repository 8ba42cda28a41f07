// Prints the pages the relay would render from a config file, for the browser
// tests: `print_pages CONFIG [information]` writes the landing page (or the
// information document) to standard output. The relay key is a fixed test key.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.h"
#include "config/config.h"
#include "key/relay_key.h"
#include "landing/pages.h"
#include "serve/page_settings.h"

int main(int argc, char** argv) {
  using namespace kavro;
  if (argc < 2) {
    std::fprintf(stderr, "usage: print_pages CONFIG [information]\n");
    return 2;
  }
  const std::string path = argv[1];
  auto text = read_config_text(path);
  if (!text) return std::fprintf(stderr, "%s\n", text.error().one_line().c_str()), 1;
  auto file = parse_file(*text);
  if (!file) return std::fprintf(stderr, "%s\n", file.error().one_line().c_str()), 1;
  auto settings = settings_from_file(std::move(file).value(), path, UserDirs::from_environment());
  if (!settings) return std::fprintf(stderr, "%s\n", settings.error().one_line().c_str()), 1;
  RelayKey key;
  key.secret = *parse_hex32("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef");
  key.keypair = *Keypair::from_secret(key.secret.data());
  const RelayPages pages = render_pages(page_settings(*settings), key, settings->url, settings->public_url);
  const std::string& out = argc > 2 && std::string_view(argv[2]) == "information" ? *pages.information : *pages.landing;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
