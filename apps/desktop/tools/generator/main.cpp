// quorvel-gen --config quorvel.conf.json --site URL --api URL --download URL --pubkey KEY
//             --page-js page.js --relay-js bridge_relay.js --out generated_context_data.cpp
//             [--depfile generated_context_data.d]
//
// Reads the configuration, its capabilities and permissions, the built-in page folder and the
// extra files it names (fonts and their licences), and writes the constant data of the
// generated configuration. Refuses an origin that is not https with a host and no path, and an
// empty updater key. With --depfile it also writes the files and folders it read, so the build
// runs it again when any of them changes or a file is added to the page folder.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "fs/files.hpp"
#include "generated/app_context.hpp"
#include "generated/version.hpp"
#include "generator.hpp"
#include "text/ascii.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace quorvel::gen {
namespace {

// Carries a message meant for the person running the build. main prints it and exits with 1;
// write_if_changed also catches it by type when the old output cannot be read.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every file and folder that the output is made from, for the depfile.
std::vector<fs::path>& inputs() {
  // One list for the whole run, in the order of reading. It is complete only once build has
  // returned, so depfile_text must come after that.
  static std::vector<fs::path> paths;
  return paths;
}

// Reads without recording the path. write_if_changed needs this form: through read_file the old
// output would be listed as an input of itself.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(fmt::format("cannot read {}", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string read_file(const fs::path& path) {
  inputs().push_back(path);
  return read_bytes(path);
}

json read_json(const fs::path& path) {
  try {
    // A Failure from read_file passes through unchanged, so an unreadable file is not reported as
    // bad JSON.
    return json::parse(read_file(path));
  } catch (const json::exception&) {
    throw Failure(fmt::format("{} is not valid JSON", path.string()));
  }
}

std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. A 32-byte digest needs 4 * 11 + 1 = 45; the call returns 44 and the
  // resize drops the NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "'sha256-<base64>'": the form a content-security policy lists a script digest in.
std::string csp_digest(std::string_view text) {
  // The digest covers the exact bytes. Trimming or reformatting a script between here and the page
  // would make the browser refuse it.
  const auto digest = platform::crypto::sha256(text);
  return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

std::vector<std::uint8_t> brotli(std::string_view plain, BrotliEncoderMode mode) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  // In and out: the capacity of the buffer before the call, the number of bytes written after it.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, mode, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             out.data()))
    throw Failure("brotli compression failed");
  out.resize(size);
  return out;
}

// The result steers make_asset as well: its prefix picks the compression mode and decides whether
// inline scripts are hashed. An unknown extension falls back to plain bytes.
std::string content_type(const std::string& key) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  auto it = types.find(platform::text::ascii_lower(fs::path(key).extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The bodies of the inline scripts of an HTML page (script elements without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  // Tags are searched in the lower-case copy, but bodies are cut from `html` at the same offsets,
  // so the two must keep equal lengths.
  std::string low = platform::text::ascii_lower(html);
  for (std::size_t at = low.find("<script"); at != std::string::npos;
       at = low.find("<script", at + 1)) {
    char next = at + 7 < low.size() ? low[at + 7] : '\0';
    // The name must end here, otherwise an element such as <scripts> would count as a script.
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/')
      continue;
    std::size_t tag_end = low.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(at, tag_end - at);
    bool has_src = false;
    // Looks for src as a whole attribute name: white space before it, and an equals sign after it,
    // possibly spaced. `src = "a.js"` counts, `data-src="a.js"` does not. tag[s - 1] is in range
    // because the tag begins with "<script".
    for (std::size_t s = tag.find("src"); s != std::string::npos; s = tag.find("src", s + 1)) {
      char before = tag[s - 1];
      std::size_t after = tag.find_first_not_of(" \t\r\n", s + 3);
      if ((before == ' ' || before == '\t' || before == '\n' || before == '\r') &&
          after != std::string::npos &&
          (tag[after] == '=' || tag[after] == '/' || tag[after] == '>'))
        has_src = true;
    }
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos)
      throw Failure("an HTML page has a script element that is not closed");
    // For "<script>a()</script>" tag_end is 7 and close is 11, so three characters from offset 8
    // are taken: "a()". White space around a body is kept, as it is part of what gets hashed.
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    // Resuming at the closing tag keeps a "<script" inside a script's own text from being taken
    // for another element.
    at = close;
  }
  return scripts;
}

Asset make_asset(const std::string& key, const std::string& plain) {
  Asset asset;
  asset.key = key;
  asset.content_type = content_type(key);
  asset.plain_size = plain.size();
  // Types outside text/ and font/, such as application/json and image/svg+xml, keep the generic
  // mode.
  BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
  if (asset.content_type.starts_with("text/")) mode = BROTLI_MODE_TEXT;
  if (asset.content_type.starts_with("font/")) mode = BROTLI_MODE_FONT;
  asset.compressed = brotli(plain, mode);
  if (asset.content_type.starts_with("text/html")) {
    for (const auto& script : inline_scripts(plain))
      asset.inline_script_digests.push_back(csp_digest(script));
  }
  return asset;
}

std::string checked_origin(const std::string& name, const std::string& text) {
  // Loopback http is ruled out for the origins built into the program. The caller gets the text
  // check_origin returns, not the one passed in.
  auto origin = app::check_origin(text, /*allow_loopback_http=*/false);
  if (!origin) throw Failure(fmt::format("{} \"{}\" is refused: {}", name, text, origin.error()));
  return *origin;
}

std::string checked_pubkey(const std::string& key) {
  if (key.empty()) throw Failure("QUORVEL_UPDATER_PUBKEY is empty: the updater needs a public key");
  bool base64_text = std::all_of(key.begin(), key.end(), [](char c) {
    // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
    // be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
  });
  if (!base64_text) throw Failure("QUORVEL_UPDATER_PUBKEY is not base64 text");
  return key;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Reads a required member and turns both a missing key and a wrong type into a Failure that names
// the place, which the JSON library's own message would not do.
template <typename T>
T get(const json& object, const char* key, const std::string& where) {
  if (!object.is_object() || !object.contains(key))
    throw Failure(fmt::format("{}: missing \"{}\"", where, key));
  try {
    return object.at(key).get<T>();
  } catch (const json::exception&) {
    throw Failure(fmt::format("{}: \"{}\" has the wrong type", where, key));
  }
}

// Resolves the capabilities named by the configuration into grants, in capability order, then
// permission order, then command order.
std::vector<Grant> resolve_grants(const fs::path& config_dir,
                                  const std::vector<std::string>& capabilities) {
  // Maps each permission name to the commands it allows.
  json manifest = read_json(config_dir / "permissions.json");
  auto permissions = get<std::map<std::string, std::vector<std::string>>>(manifest, "permissions",
                                                                          "permissions.json");
  std::vector<Grant> grants;
  for (const auto& name : capabilities) {
    std::string where = fmt::format("capabilities/{}.json", name);
    json cap = read_json(config_dir / "capabilities" / (name + ".json"));
    if (get<std::string>(cap, "identifier", where) != name)
      throw Failure(where + ": identifier differs from its name");
    auto windows = get<std::vector<std::string>>(cap, "windows", where);
    // The default applies only when the key is absent; a value of the wrong type throws a JSON
    // exception, which ends the run in main.
    std::vector<std::string> webviews = cap.value("webviews", std::vector<std::string>{});
    bool local = cap.value("local", false);
    std::vector<std::string> urls;
    if (cap.contains("remote"))
      urls = get<std::vector<std::string>>(cap.at("remote"), "urls", where);
    // Refuses both and neither: local with URLs compares true to true, and not local without URLs
    // compares false to false. An empty "urls" list counts as not remote.
    if (local == !urls.empty()) throw Failure(where + ": a capability is either local or remote");
    for (const auto& url : urls) {
      // Checked here with the built-in site; the program checks it again with its own.
      auto probe =
          app::parse_site_url_pattern(replace_all(url, "{site}", "https://quorvel.example"));
      if (!probe) throw Failure(where + ": " + probe.error());
    }
    for (const auto& permission : get<std::vector<std::string>>(cap, "permissions", where)) {
      auto it = permissions.find(permission);
      if (it == permissions.end())
        throw Failure(fmt::format("{}: unknown permission \"{}\"", where, permission));
      for (const auto& command : it->second) {
        if (local) {
          grants.push_back(Grant{command, true, "", windows, webviews});
        } else {
          // One grant for each command and URL, so two commands and three URLs give six. The
          // pattern is stored with "{site}" still in it; the replaced text served only for the
          // check above.
          for (const auto& url : urls)
            grants.push_back(Grant{command, false, url, windows, webviews});
        }
      }
    }
  }
  return grants;
}

std::vector<Asset> collect_assets(const fs::path& config_dir, const json& config,
                                  std::vector<std::string>& script_digests) {
  fs::path frontend = config_dir / get<std::string>(config.at("build"), "frontendDist", "build");
  if (!fs::is_directory(frontend))
    throw Failure(fmt::format("the page folder {} is missing", frontend.string()));
  std::map<std::string, std::string> files;  // key -> plain bytes, sorted by key
  std::vector<fs::path> paths;
  // Folders are recorded along with files because a new file changes the time of the folder that
  // directly holds it, and of no file already listed.
  inputs().push_back(frontend);
  for (const auto& entry : fs::recursive_directory_iterator(frontend)) {
    if (entry.is_directory()) inputs().push_back(entry.path());
    if (!entry.is_regular_file()) continue;
    fs::path relative = fs::relative(entry.path(), frontend);
    // Every part of the path is tested, so a file within a dotted folder is left out too.
    bool hidden = std::any_of(relative.begin(), relative.end(),
                              [](const fs::path& part) { return part.string().starts_with("."); });
    if (!hidden) paths.push_back(relative);
  }
  // Directory iteration has no defined order. Sorting keeps the script digests and the list of
  // inputs the same from run to run, and with them the written files.
  std::sort(paths.begin(), paths.end());
  for (const auto& relative : paths) {
    std::string key = "/" + relative.generic_string();
    files[key] = read_file(frontend / relative);
    // Only script files of the page folder add to this list. Inline script digests stay with their
    // asset, and files named under "embed" add none here.
    if (platform::text::ascii_lower(relative.extension().string()) == ".js")
      script_digests.push_back(csp_digest(files[key]));
  }
  if (config.contains("embed")) {
    for (const auto& [key, source] : config.at("embed").items()) {
      if (!key.starts_with("/"))
        throw Failure(fmt::format("embed key \"{}\" must begin with /", key));
      // Without this check the assignment below would silently replace the page's own file.
      if (files.contains(key))
        throw Failure(fmt::format("embed key \"{}\" is also a file of the page", key));
      fs::path path = config_dir / source.get<std::string>();
      if (!fs::exists(path))
        throw Failure(fmt::format(
            "{} is missing: run scripts/setup-npm to install the page's fonts", path.string()));
      files[key] = read_file(path);
    }
  }
  std::vector<Asset> assets;
  // The map iterates by key, so the assets come out sorted by key with the embedded files among
  // the page's own.
  for (const auto& [key, plain] : files) assets.push_back(make_asset(key, plain));
  return assets;
}

// Gathers and checks everything in memory and writes no file, so a Failure at any step leaves the
// earlier output as it was.
Output build(const std::map<std::string, std::string>& args) {
  auto arg = [&](const char* name) {
    auto it = args.find(name);
    if (it == args.end()) throw Failure(fmt::format("missing --{}", name));
    return it->second;
  };
  fs::path config_path = arg("config");
  // Capabilities, permissions, the page folder and embedded files are found relative to this
  // folder. For a bare file name it is empty, which means the working directory.
  fs::path config_dir = config_path.parent_path();
  json config = read_json(config_path);
  const std::string where = config_path.filename().string();

  Output out;
  out.product_name = get<std::string>(config, "productName", where);
  out.version = get<std::string>(config, "version", where);
  auto triple = app::parse_version_triple(out.version);
  // White space is tested separately because the version is emitted as written, not rebuilt from
  // the three numbers.
  if (!triple || out.version.find_first_of(" \t\r\n") != std::string::npos)
    throw Failure(fmt::format("version \"{}\" is not major.minor.patch", out.version));
  out.major = triple->major;
  out.minor = triple->minor;
  out.patch = triple->patch;
  out.identifier = get<std::string>(config, "identifier", where);
  out.description = get<std::string>(config, "description", where);
  out.package_name = get<std::string>(config, "packageName", where);
  out.authors = config.value("authors", std::vector<std::string>{});

  const json& app = config.at("app");
  const json& security = app.at("security");
  out.with_global = app.value("withGlobal", false);
  out.freeze_prototype = security.value("freezePrototype", false);
  out.capabilities =
      get<std::vector<std::string>>(security, "capabilities", where + " app.security");
  // The policy is a list of lists, which keeps its order. [["default-src", "'self'"], ["img-src",
  // "'self'", "data:"]] becomes "default-src 'self'; img-src 'self' data:".
  for (const auto& directive :
       get<std::vector<std::vector<std::string>>>(security, "csp", where + " app.security")) {
    if (directive.size() < 2) throw Failure("a policy directive needs a name and its sources");
    std::string text = directive[0];
    for (std::size_t i = 1; i < directive.size(); ++i) text += " " + directive[i];
    out.csp += (out.csp.empty() ? "" : "; ") + text;
  }
  out.grants = resolve_grants(config_dir, out.capabilities);

  out.site = checked_origin("QUORVEL_SITE_ORIGIN", arg("site"));
  out.api = checked_origin("QUORVEL_API_ORIGIN", arg("api"));
  out.download = checked_origin("QUORVEL_DOWNLOAD_ORIGIN", arg("download"));
  out.pubkey = checked_pubkey(arg("pubkey"));

  const json& plugins = config.at("plugins");
  out.deep_link_schemes =
      plugins.at("deep-link").at("desktop").at("schemes").get<std::vector<std::string>>();
  out.updater_endpoints = plugins.at("updater").at("endpoints").get<std::vector<std::string>>();

  out.icon = draw_icon();
  // Also fills all_page_digests, through the reference passed as the last argument.
  out.assets = collect_assets(config_dir, config, out.all_page_digests);
  out.page_js = read_file(arg("page-js"));
  out.relay_js = read_file(arg("relay-js"));
  return out;
}

// A path as a make rule spells it.
std::string make_escaped(const fs::path& path) {
  std::string out;
  for (char c : fs::absolute(path).lexically_normal().string()) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// Writes one rule: the target, then each input on a continued line of its own. A path recorded
// twice is listed twice, which make accepts.
std::string depfile_text(const fs::path& target) {
  std::string text = make_escaped(target) + ":";
  for (const auto& path : inputs()) text += " \\\n  " + make_escaped(path);
  return text + "\n";
}

// Leaves a file with the same content untouched, so its modification time stays and nothing that
// depends on it looks out of date.
void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // An existing file that cannot be read is treated as different, and the replacement below is
    // still tried.
    try {
      if (read_bytes(path) == text) return;
    } catch (const Failure&) {
    }
  }
  if (auto written = platform::fs::replace_file(path, text, 0644); !written)
    throw Failure(fmt::format("cannot write {}: {}", path.string(), written.error().message()));
}

}  // namespace
}  // namespace quorvel::gen

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  // Options are taken in pairs, so a last one without a value is left over: "--out x --site" makes
  // argc 4, the loop stops after the first pair and the even argc is refused below. A repeated
  // option keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--")) {
      std::fprintf(stderr, "quorvel-gen: unexpected argument %s\n", argv[i]);
      return 2;
    }
    args[name.substr(2)] = argv[i + 1];
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "quorvel-gen: every option takes a value\n");
    return 2;
  }
  try {
    auto output = quorvel::gen::build(args);
    auto it = args.find("out");
    if (it == args.end()) throw quorvel::gen::Failure("missing --out");
    // The source goes first, so a failure to write it leaves the depfile alone. The rule's target
    // is the same --out path, which ties the recorded inputs to that file.
    quorvel::gen::write_if_changed(it->second, quorvel::gen::emit_source(output));
    if (auto dep = args.find("depfile"); dep != args.end())
      quorvel::gen::write_if_changed(dep->second, quorvel::gen::depfile_text(it->second));
  } catch (const std::exception& e) {
    // Failures and JSON exceptions both end here with exit code 1; a malformed command line has
    // already returned 2.
    std::fprintf(stderr, "quorvel-gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
