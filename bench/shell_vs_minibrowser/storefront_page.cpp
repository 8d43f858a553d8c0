/*
 * Builds the page as one string by appending, in order, the style sheet, the header with its empty
 * containers, the card grid and the script. One generator is created per call and passed by
 * reference through the card and catalogue builders, so each draw depends on all the draws before
 * it, and adding or removing one changes everything generated after it. The script comes last
 * because it looks up the chips, picks and search elements as soon as it runs. A separate function
 * supplies the script that reports the load.
 */
#include "storefront_page.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace quorvel::bench {
namespace {

constexpr int kCards = 240;
constexpr int kCatalogue = 600;

constexpr std::array<std::string_view, 8> kGenres = {
    "Action", "Puzzle", "Racing", "Strategy", "Adventure", "Sports", "Platformer", "Party"};

// These words go unescaped into HTML text and double-quoted JavaScript strings, and title() does
// arithmetic on the first letter, so each must be non-empty and made of plain lowercase letters.
constexpr std::string_view kWords[] = {
    "ancient", "signal",  "harbor", "crystal", "engine",  "river",  "shadow",  "orbit",
    "garden",  "voltage", "canyon", "lantern", "paper",   "comet",  "forge",   "meadow",
    "tunnel",  "echo",    "mirror", "pixel",   "thunder", "velvet", "glacier", "circuit"};

// A small deterministic generator, so every run serves the same bytes.
struct Rng {
  unsigned state = 12345;
  unsigned next() {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat in short cycles, so the lowest eight are dropped
    // before callers take a remainder. The first call gives 13884438, and its remainder by 8 is 6,
    // so the first card's genre is "Platformer".
    return (state >> 8) & 0xffffff;
  }
  std::string_view word() { return kWords[next() % std::size(kWords)]; }
};

std::string title(Rng& rng) {
  std::string t(rng.word());
  // Only the first word gets a capital, as in "Shadow orbit".
  t[0] = static_cast<char>(t[0] - 'a' + 'A');
  t += ' ';
  t += rng.word();
  return t;
}

// Words are joined by single spaces with no full stop, and a count of zero gives an empty string.
std::string sentence(Rng& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += rng.word();
  }
  return s;
}

std::string styles() {
  // The .card rule sets no display value: one there would override the browser's own rule for the
  // hidden attribute, and the script's filters would no longer hide cards.
  std::string css = R"(<style>
:root{--bg:#10131a;--fg:#e8ecf4;--muted:#8a93a6;--accent:#6c8cff;--card:#1a1f2b}
*{box-sizing:border-box}body{background:var(--bg);color:var(--fg);font:15px/1.4 sans-serif}
header{display:flex;gap:16px;align-items:center;padding:12px 24px;border-bottom:1px solid #262c3a}
nav a{color:var(--muted);text-decoration:none;margin-right:14px}nav a.on{color:var(--fg)}
.chips{display:flex;flex-wrap:wrap;gap:8px;padding:12px 24px}.chip{padding:4px 10px;border-radius:12px;background:#232a3a}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(200px,1fr));gap:16px;padding:16px 24px}
.card{background:var(--card);border-radius:10px;overflow:hidden;box-shadow:0 2px 8px #0006}
.card svg{display:block;width:100%;height:auto}.card h3{margin:8px 10px 2px;font-size:15px}
.card .tags{margin:0 10px;color:var(--muted);font-size:12px}.card .desc{margin:6px 10px;font-size:13px;color:#c3c9d6}
.card button{margin:6px 10px 10px;padding:5px 12px;border:0;border-radius:6px;background:var(--accent);color:#fff}
.picks{display:flex;gap:12px;overflow-x:auto;padding:8px 24px}.pick{min-width:160px;padding:8px;background:#20263a;border-radius:8px}
)";
  // The long tail of a real site's style sheet: per-genre and per-state rules.
  char line[256];
  for (int i = 0; i < 400; ++i) {
    // For i = 10 this gives hue 370 % 360 = 10, margins of 3px and 10px and opacity .5. Opacity
    // stays between .5 and .9, and a doubled percent sign prints one.
    std::snprintf(line, sizeof line,
                  ".g%d .card:nth-child(%d) h3{color:hsl(%d,60%%,75%%)}.s%d{margin:%dpx %dpx;"
                  "opacity:.%d}\n",
                  i % 8, i + 1, (i * 37) % 360, i, i % 7, i % 11, 5 + i % 5);
    css += line;
  }
  css += "</style>\n";
  return css;
}

std::string cover(int i, Rng& rng) {
  char svg[768];
  int hue = static_cast<int>(rng.next() % 360);
  // Gradient ids are shared across the whole document, so the card index goes into both the id and
  // the fill that refers to it. The second hue wraps round the colour wheel: 350 becomes 30.
  std::snprintf(
      svg, sizeof svg,
      "<svg viewBox=\"0 0 160 90\" role=\"img\"><defs><linearGradient id=\"c%d\" x1=\"0\" "
      "y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"hsl(%d,70%%,45%%)\"/>"
      "<stop offset=\"1\" stop-color=\"hsl(%d,70%%,20%%)\"/></linearGradient></defs>"
      "<rect width=\"160\" height=\"90\" fill=\"url(#c%d)\"/><circle cx=\"%u\" cy=\"%u\" "
      "r=\"%u\" fill=\"#fff3\"/><path d=\"M0 70 L40 %u L80 66 L120 %u L160 60 V90 H0Z\" "
      "fill=\"#0005\"/></svg>",
      i, hue, (hue + 40) % 360, i, 20 + rng.next() % 120, 15 + rng.next() % 50, 8 + rng.next() % 20,
      40 + rng.next() % 20, 40 + rng.next() % 20);
  return svg;
}

std::string cards(Rng& rng) {
  std::string html = "<section class=\"grid\" id=\"grid\">\n";
  for (int i = 0; i < kCards; ++i) {
    // Kept in a variable because the same genre must appear in data-genre, which the chips compare
    // against, and in the visible tags, which the search reads as text.
    std::string_view genre = kGenres[rng.next() % kGenres.size()];
    html += "<article class=\"card s" + std::to_string(i % 400) + "\" data-id=\"g" +
            std::to_string(i) + "\" data-genre=\"" + std::string(genre) + "\">";
    html += cover(i, rng);
    html += "<h3>" + title(rng) + "</h3><p class=\"tags\">" + std::string(genre) + " · " +
            std::to_string(1 + rng.next() % 8) + " players · " +
            std::to_string(100 + rng.next() % 4000) + " MB</p><p class=\"desc\">" +
            sentence(rng, 28) + ".</p><button type=\"button\">Install</button></article>\n";
  }
  html += "</section>\n";
  return html;
}

std::string catalogue(Rng& rng) {
  std::string js = "<script>\nconst CATALOGUE = [\n";
  for (int i = 0; i < kCatalogue; ++i) {
    // The remainder is taken before the division, so ratings run from 0.0 to 4.9, and substr cuts
    // "4.900000" to "4.9". Titles and genres are drawn afresh here, so an entry shares its id with
    // a card but not its details.
    js += "{id:\"g" + std::to_string(i) + "\",title:\"" + title(rng) + "\",genre:\"" +
          std::string(kGenres[rng.next() % kGenres.size()]) +
          "\",rating:" + std::to_string(rng.next() % 50 / 10.0).substr(0, 3) +
          ",size:" + std::to_string(100 + rng.next() % 4000) +
          ",players:" + std::to_string(1 + rng.next() % 8) + ",summary:\"" + sentence(rng, 22) +
          "\"},\n";
  }
  js += "];\n";
  // Chip counts come from the catalogue, while clicking a chip filters the cards. Picks are the 24
  // highest ratings, with ties going to the smaller size, sorted on a copy so that CATALOGUE keeps
  // its order.
  js += R"JS(
(() => {
  const genres = [...new Set(CATALOGUE.map((g) => g.genre))].sort();
  const chips = document.getElementById('chips');
  for (const genre of genres) {
    const chip = document.createElement('button');
    chip.className = 'chip';
    chip.textContent = genre + ' (' + CATALOGUE.filter((g) => g.genre === genre).length + ')';
    chip.addEventListener('click', () => {
      for (const card of document.querySelectorAll('#grid .card')) {
        card.hidden = card.dataset.genre !== genre;
      }
    });
    chips.appendChild(chip);
  }
  const picks = document.getElementById('picks');
  const best = [...CATALOGUE].sort((a, b) => b.rating - a.rating || a.size - b.size).slice(0, 24);
  for (const game of best) {
    const pick = document.createElement('div');
    pick.className = 'pick';
    pick.innerHTML = '<strong></strong><br><small></small>';
    pick.querySelector('strong').textContent = game.title;
    pick.querySelector('small').textContent = game.genre + ' · ' + game.rating + '★';
    picks.appendChild(pick);
  }
  const search = document.getElementById('search');
  search.addEventListener('input', () => {
    const words = search.value.toLowerCase().split(/\s+/).filter(Boolean);
    for (const card of document.querySelectorAll('#grid .card')) {
      const text = card.textContent.toLowerCase();
      card.hidden = !words.every((w) => text.includes(w));
    }
  });
})();
</script>
)JS";
  return js;
}

}  // namespace

std::string storefront_body() {
  // A new generator for each call makes repeated calls return the same page.
  Rng rng;
  std::string html = styles();
  html += R"(<header><strong>Storefront</strong><nav><a class="on" href="/library">Library</a>
<a href="/library/vantles">Vantles</a><a href="/u/me">Profile</a></nav>
<input id="search" type="search" placeholder="Search your library"></header>
<div class="chips" id="chips"></div><h2>Top picks</h2><div class="picks" id="picks"></div>
)";
  html += cards(rng);
  html += catalogue(rng);
  return html;
}

std::string storefront_loaded_script() {
  // The readyState test matters because load fires only once: a listener added afterwards would
  // wait forever. The bare await needs an async function or a module around this text.
  return R"JS(
    if (document.readyState !== 'complete') {
      await new Promise((resolve) => addEventListener('load', resolve, {once: true}));
    }
    await fetch('/report?loaded', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                   body: JSON.stringify({kind: 'loaded'})});
)JS";
}

}  // namespace quorvel::bench
