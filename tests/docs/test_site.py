"""The built documentation site as a reader meets it: served on loopback,
opened in headless Chromium, and crawled for broken internal links. Run by
`make docs` after the build (the site's folder in FILMSTACK_DOCS_HTML)."""

import functools
import html.parser
import http.server
import os
import pathlib
import shutil
import threading
import time
import urllib.parse

import pytest

SITE = pathlib.Path(os.environ.get("FILMSTACK_DOCS_HTML", "build/docs/html")).resolve()
pytestmark = pytest.mark.skipif(not (SITE / "index.html").exists(),
                                reason="the site is not built (make docs)")


class Links(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []
        self.ids: set[str] = set()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.add(a["id"])
        if tag == "a" and a.get("name"):
            self.ids.add(a["name"])
        for key in ("href", "src"):
            if a.get(key) and not (tag == "link" and a.get("rel") == "preconnect"):
                self.links.append(a[key])


@functools.cache
def parsed(path: pathlib.Path) -> Links:
    p = Links()
    p.feed(path.read_text(encoding="utf-8", errors="replace"))
    return p


def test_no_broken_internal_links():
    # The pages (the theme's _static folder holds templates, not pages).
    pages = sorted(p for p in SITE.rglob("*.html") if "_static" not in p.relative_to(SITE).parts)
    assert len(pages) > 20
    broken = []
    for page in pages:
        for link in parsed(page).links:
            url = urllib.parse.urlsplit(link)
            if url.scheme or link.startswith(("//", "mailto:", "javascript:", "data:")):
                continue
            target = page if not url.path else (page.parent / urllib.parse.unquote(url.path))
            target = target.resolve()
            if target.is_dir():
                target = target / "index.html"
            if not target.exists():
                broken.append(f"{page.relative_to(SITE)}: {link}")
            elif url.fragment and target.suffix == ".html" and \
                    url.fragment not in parsed(target).ids:
                broken.append(f"{page.relative_to(SITE)}: {link} (no such anchor)")
    assert not broken, "\n".join(broken[:30])


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="needs Selenium")
    chromium, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    if not (chromium and driver_path):
        pytest.skip("needs chromium and chromedriver (Debian chromium, chromium-driver)")
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=str(SITE))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--no-first-run", "--window-size=1300,1000"):
        opts.add_argument(arg)
    from selenium.webdriver.chrome.service import Service

    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(driver_path, env=env), options=opts)
    driver.base = f"http://127.0.0.1:{server.server_address[1]}/"
    try:
        yield driver
    finally:
        driver.quit()
        server.shutdown()
        server.server_close()


def wait_for(driver, script, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for: {script}")


@pytest.mark.parametrize("page, heading", [
    ("index.html", "filmstack"),
    ("guide/phase.html", "Phase, group delay and dispersion"),
    ("api_filmstack.html", "calc_coherent"),
])
def test_pages_open_with_their_content(browser, page, heading):
    browser.get(browser.base + page)
    assert heading in browser.find_element("tag name", "main").text
    assert browser.title


def shot(browser, name):
    """With FILMSTACK_DOCS_SCREENSHOTS set (a folder), the page is saved there
    as it is seen: the README's pictures of the site are made so."""
    folder = os.environ.get("FILMSTACK_DOCS_SCREENSHOTS")
    if folder:
        browser.save_screenshot(str(pathlib.Path(folder) / name))


def test_a_gallery_example_shows_its_figure(browser):
    browser.get(browser.base + "index.html")
    shot(browser, "site-front.png")
    browser.get(browser.base + "auto_gallery/plot_chirped_mirror.html")
    sizes = wait_for(browser, "const imgs = [...document.querySelectorAll('img.sphx-glr-single-img,"
                              " img.sphx-glr-multi-img')];"
                              "return imgs.length && imgs.every(i => i.complete) ? "
                              "imgs.map(i => [i.naturalWidth, i.naturalHeight]) : null;")
    assert all(w > 100 and h > 100 for w, h in sizes)
    browser.execute_script("document.querySelector('img.sphx-glr-single-img, "
                           "img.sphx-glr-multi-img').scrollIntoView();")
    shot(browser, "site-gallery.png")


def test_search_finds_ellipsometry(browser):
    browser.get(browser.base + "search.html?q=ellipsometry")
    hits = wait_for(browser, "const li = document.querySelectorAll('#search-results li');"
                             "return li.length ? [...li].map(x => x.textContent) : null;",
                    timeout=30)
    assert any("llipsometry" in h for h in hits)
