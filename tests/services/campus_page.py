#!/usr/bin/python3
"""Writes the campus directory's golden pages from the page's pieces.

An independent copy of the page's assembly, for the byte-for-byte test:
  campus_page.py OUT_DIR
"""
import html
import os
import sys

BUILDINGS = [
    (1, "Sports hall", "Sports hall."),
    (2, "Cloud library & offices", "Cloud library and offices."),
    (3, "Teaching building", "Teaching building."),
    (4, "Golf", "Golf facilities."),
    (5, "Brindlecourt \u00b7 Teaching & dining", "Brindlecourt teaching building and Dining Hall 1."),
    (6, "Brindlecourt \u00b7 Classrooms & student center", "Brindlecourt classrooms and student center."),
    (7, "Girls\u2019 dormitory", "Girls\u2019 dormitory."),
    (8, "Boys\u2019 dormitory", "Boys\u2019 dormitory."),
    (9, "Teaching & student services",
     "1F: IT and faculty offices. 2F: Innovation. 3F: Students. 4F: Counseling. 6F: Test center."),
    (10, "Boys\u2019 dormitory & dining", "Boys\u2019 dormitory and Dining Hall 2."),
    (11, "Classrooms & girls\u2019 dormitory", "1F: Classrooms. 2\u20134F: Girls\u2019 dormitory."),
    (12, "Fitness & pickleball", "1F: Fitness. 2F: Pickleball."),
]

THEMES = {
    "dark": {"page": "#14191f", "card": "#202832", "muted": "#aab6c4", "text": "#e8edf2"},
    "light": {"page": "#f5f7f8", "card": "#ffffff", "muted": "#687887", "text": "#20303b"},
}


def esc(s):
    # & < > " ' in that order; html.escape does the same five.
    return html.escape(s, quote=True).replace("&#x27;", "&#39;")


def page(theme, accent, selected):
    c = THEMES[theme]
    section = ""
    if selected:
        n, title, detail = BUILDINGS[selected - 1]
        section = ("<section class='selected'><span>ROOM LOOKUP \u00b7 BUILDING %d</span><h2>%s</h2><p>%s</p></section>"
                   % (n, esc(title), esc(detail)))
    cards = "".join(
        "<a class='building %s' id='building-%d' href='#building-%d'><b>%d</b><div><h2>%s</h2><p>%s</p></div></a>"
        % ("active" if n == selected else "", n, n, n, esc(t), esc(d)) for n, t, d in BUILDINGS)
    pieces = [
        '<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" '
        'content="width=device-width,initial-scale=1"><meta http-equiv="Content-Security-Policy" '
        "content=\"default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'\"><title>Campus building "
        "directory</title><style>",
        "\n:root{color-scheme:",
        theme,
        ";font-family:-apple-system,system-ui,sans-serif;color:" + c["text"],
        ";background:" + c["page"],
        ";font-size:14px;line-height:1.6}*{box-sizing:border-box}body{max-width:1200px;margin:auto;padding:34px}"
        "header{margin-bottom:25px}small,header>p{color:" + c["muted"],
        "}small{font-size:10px;letter-spacing:1.5px}h1{font-size:29px;letter-spacing:-1px;margin:8px 0}"
        "header>p{max-width:720px;font-size:12px}.selected{background:" + accent,
        ";color:white;border-radius:14px;padding:22px 25px;margin-bottom:22px}.selected>span{font-size:10px;"
        "letter-spacing:1px}.selected h2{font-size:20px;margin:8px 0}.selected p{margin:0;font-size:13px}"
        ".grid{display:grid;grid-template-columns:repeat(3,minmax(0,1fr));gap:14px}.building{display:flex;"
        "gap:14px;align-items:flex-start;background:" + c["card"],
        ";color:" + c["text"],
        ";padding:20px;border-radius:13px;border:2px solid transparent;text-decoration:none;scroll-margin:20px}"
        ".building:target,.building.active,.building:focus-visible{border-color:" + accent,
        ";outline:none}.building>b{display:grid;place-items:center;min-width:34px;height:34px;border-radius:10px;"
        "color:" + accent,
        ";background:" + c["page"],
        ";font-size:18px;font-weight:600}.building h2{font-size:13px;margin:2px 0 6px;line-height:1.5}"
        ".building p{font-size:11px;color:" + c["muted"],
        ";margin:0}footer{font-size:11px;color:" + c["muted"],
        ";margin-top:25px;border-top:1px solid " + c["muted"],
        ";padding-top:16px}",
        "@media(max-width:800px){.grid{grid-template-columns:repeat(2,minmax(0,1fr))}body{padding:25px}}"
        "@media(max-width:500px){.grid{grid-template-columns:1fr}}",
        "\n</style></head><body><header><small>MARROWBY \u00b7 CAMPUS</small><h1>Your campus, building by "
        "building.</h1><p>Find a numbered building and its facilities. This original schematic is a building "
        "directory. Card positions do not represent geographic coordinates, and no classroom position or walking "
        "route is inferred.</p></header>",
        section,
        '<main class="grid" aria-label="Numbered campus building directory">',
        cards,
        "</main><footer><p>Room convention: 5218 \u2192 Building 5. Use Building12 or 12-201 for Building 12; "
        "1201 \u2192 Building 1. Floor details are shown only where supplied by the campus directory.</p>",
        "</footer></body></html>",
    ]
    return "".join(pieces)


def main():
    out = sys.argv[1]
    for name, args in (("campus-dark-pink-5.html", ("dark", "#b43d82", 5)),
                       ("campus-light-none.html", ("light", "#00677a", None))):
        with open(os.path.join(out, name), "w", encoding="utf-8", newline="") as f:
            f.write(page(*args))


if __name__ == "__main__":
    main()
