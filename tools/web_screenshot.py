"""Screenshot of filmstack-web for the README: serves the page on loopback,
loads it in headless Chromium with an absorbing stack, saves a PNG.

    python tools/web_screenshot.py docs/filmstack-web.png
"""

import sys
import threading
import time

import uvicorn
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from filmstack_tools.web import free_port
from filmstack_tools.web.app import create_app


def main(path: str) -> None:
    port = free_port()
    server = uvicorn.Server(uvicorn.Config(create_app(), host="127.0.0.1", port=port,
                                           log_level="warning"))
    threading.Thread(target=server.run, daemon=True).start()
    while not server.started:
        time.sleep(0.05)
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-background-networking", "--no-first-run", "--window-size=1400,1000"):
        opts.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        driver.get(f"http://127.0.0.1:{port}/")
        driver.execute_script("document.getElementById('wl_start').value = 400;")
        driver.execute_script(
            "window.filmstack.setStack({name: 'Cr / SiO2 absorber on Al', ambient: 'air',"
            " substrate: 'BK7', custom: {}, layers: ["
            " {material: 'SiO2', thickness: 80, unit: 'nm', coherent: true},"
            " {material: 'Cr', thickness: 6, unit: 'nm', coherent: true},"
            " {material: 'SiO2', thickness: 110, unit: 'nm', coherent: true},"
            " {material: 'Al', thickness: 100, unit: 'nm', coherent: true}]});")
        time.sleep(2.5)
        driver.save_screenshot(path)
    finally:
        driver.quit()
        server.should_exit = True


if __name__ == "__main__":
    main(sys.argv[1])
