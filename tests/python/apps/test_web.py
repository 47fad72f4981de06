"""filmstack-web: the JSON API (every endpoint and refusal) and the page in a
real headless browser."""

import os
import pathlib
import shutil
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import numpy as np
import pytest

pytest.importorskip("fastapi", reason="FastAPI is installed for the regular interpreter only")
pytest.importorskip("httpx2", reason="the test client needs httpx2 (Debian python3-httpx2)")
pytest.importorskip("plotly", reason="the page draws with plotly.js from the plotly package")

from fastapi.testclient import TestClient  # noqa: E402

from filmstack_tools import Layer, Stack, lookup, parse_stack  # noqa: E402
from filmstack_tools.web.app import MAX_LAYERS, create_app  # noqa: E402

STACK = {"name": "AR", "ambient": "air", "substrate": "BK7",
         "layers": [{"material": "MgF2", "thickness": 99.6, "unit": "nm", "coherent": True}]}
GRID = {"start": 400, "stop": 700, "step": 100}


@pytest.fixture(scope="module")
def client():
    return TestClient(create_app())


def test_sweep_equals_the_stack_sweep(client):
    r = client.post("/api/sweep", json={"stack": STACK, "wavelengths": GRID, "angles": [0, 45],
                                        "map_angles": {"start": 0, "stop": 80, "step": 40}})
    assert r.status_code == 200
    res = r.json()
    stack = Stack(lookup("air"), [Layer(lookup("MgF2"), 99.6)], lookup("BK7"))
    want = stack.sweep([400.0, 500.0, 600.0, 700.0], [0.0, 45.0])
    np.testing.assert_allclose(np.array(res["R_avg"]).T, want["R_avg"], rtol=0, atol=1e-14)
    np.testing.assert_allclose(np.array(res["T_s"]).T, want["T_s"], rtol=0, atol=1e-14)
    assert res["layer_names"] == ["air", "MgF2", "BK7"]
    assert np.array(res["A_layers"]).shape == (3, 2, 4)
    assert np.array(res["map"]["R_avg"]).shape == (3, 4)
    assert res["psi"] and res["server_ms"] > 0 and res["warnings"] == []
    f = res["field"]
    assert f["wavelength_nm"] == 600.0 and f["interfaces_nm"] == [0.0, 99.6]
    want_f = stack.field([600.0], [0.0], f["z_nm"])
    np.testing.assert_allclose(f["E2_s"], want_f["E2_s"][0, 0], rtol=1e-15)


def test_colour_and_mixed_stacks(client):
    mixed = dict(STACK, layers=[*STACK["layers"],
                                {"material": "BK7", "thickness": 1, "unit": "mm", "coherent": False}],
                 substrate="air")
    r = client.post("/api/sweep", json={"stack": mixed, "wavelengths": {"start": 360, "stop": 780,
                                                                         "step": 2}, "angles": [0]})
    res = r.json()
    assert r.status_code == 200 and "psi" not in res and "field" not in res  # coherent only
    assert res["colour"]["hex"][0].startswith("#")
    custom = dict(STACK, custom={"film": {"n": 2.0, "k": 0.1}},
                  layers=[{"material": "film", "thickness": 50, "unit": "nm", "coherent": True}])
    assert client.post("/api/sweep", json={"stack": custom, "wavelengths": GRID}).status_code == 200


@pytest.mark.parametrize(
    "change, status, message",
    [
        ({"stack": dict(STACK, ambient="unobtainium")}, 400, "ambient: unknown material 'unobtainium'"),
        ({"wavelengths": {"start": 400, "stop": 2e6, "step": 1}}, 400, "more than the 1000000 allowed"),
        ({"wavelengths": {"start": 400, "stop": 300, "step": 1}}, 400, "need step > 0 and stop >= start"),
        ({"angles": [95]}, 400, "within -90..90"),
        ({"angles": []}, 400, "1 to 50 values"),
        ({"stack": dict(STACK, layers=[{"material": "MgF2", "thickness": -5}])}, 400,
         "thickness must be >= 0"),
        ({"stack": dict(STACK, layers=[{"material": "MgF2", "thickness": 1}] * (MAX_LAYERS + 1))}, 400,
         "more than the 200 allowed"),
        ({"stack": dict(STACK, layers=[{"material": "MgF2", "thickness": 1, "unit": "km"}])}, 422, "unit"),
        ({"wavelengths": {"start": 200, "stop": 300, "step": 10}}, 400,
         "BK7: its data hold for 300-2500 nm"),
        ({"wavelengths": {"start": 400, "stop": 800, "step": 1}, "angles": list(range(0, 45)),
          "map_angles": {"start": 0, "stop": 890, "step": 1}}, 400, "map"),
        ({"wavelengths": "all"}, 422, "wavelengths"),
    ],
)
def test_sweep_refusals(client, change, status, message):
    body = {"stack": STACK, "wavelengths": GRID, "angles": [0.0]}
    body.update(change)
    r = client.post("/api/sweep", json=body)
    assert r.status_code == status
    assert message in r.text


def test_non_finite_numbers_are_refused(client):
    body = '{"stack": %s, "wavelengths": {"start": NaN, "stop": 500, "step": 1}}' % (
        str(STACK).replace("'", '"').replace("True", "true"))
    r = client.post("/api/sweep", content=body, headers={"Content-Type": "application/json"})
    assert r.status_code in (400, 422)


def test_catalogue_and_pages(client):
    names = [m["name"] for m in client.get("/api/materials").json()["materials"]]
    assert {"BK7", "Ag", "TiO2", "air"} <= set(names)
    page = client.get("/").text
    assert "<script src=\"/plotly.js\"></script>" in page and "/work" not in page
    assert client.get("/app.js").headers["content-type"].startswith("text/javascript")
    assert "plotly.js v" in client.get("/plotly.js").text[:200]


def test_toml_round_trip_and_import_refusals(client, tmp_path):
    custom = dict(STACK, custom={"film": {"n": 2.1, "k": 0.01}},
                  layers=[*STACK["layers"], {"material": "film", "thickness": 0.5, "unit": "um",
                                             "coherent": False}])
    text = client.post("/api/export", json=custom).text
    stack = parse_stack(text)
    assert [l.material.name for l in stack.layers] == ["MgF2", "film"]
    assert stack.layers[1].thickness_nm == 500.0 and not stack.layers[1].coherent
    back = client.post("/api/import", json={"toml": text}).json()
    assert back["layers"][1] == {"material": "film", "thickness": 500.0, "unit": "nm", "coherent": False}
    assert back["custom"] == {"film": {"n": 2.1, "k": 0.01}}
    # Files on the server are never read on behalf of the page, nor written.
    secret = tmp_path / "secret.csv"
    secret.write_text("400,1.5\n800,1.5\n")
    evil = (f'[stack]\nambient = "air"\nsubstrate = "x"\n[materials.x]\ntype = "table"\n'
            f'file = "{secret}"\n')
    r = client.post("/api/import", json={"toml": evil})
    assert r.status_code == 400 and "only catalogue materials and constant indices" in r.text
    assert str(secret) not in r.text
    assert client.post("/api/import", json={"toml": "[stack"}).status_code == 400
    r = client.post("/api/import", json={"toml": '[stack]\nambient = "air"\nsubstrate = "nope"\n'})
    assert r.status_code == 400 and "unknown material 'nope'" in r.text
    assert client.post("/api/export", json=dict(STACK, substrate="nope")).status_code == 400


DESIGN = {"stack": {"name": "AR", "ambient": "air", "substrate": "glass",
                    "custom": {"glass": {"n": 1.52}, "H": {"n": 2.35}, "L": {"n": 1.46}},
                    "layers": [{"material": "L", "thickness": 94.0}]},
          "targets": "[[target]]\nquantity = 'R'\nwavelengths = '450:650:25'\nvalue = 0\n"
                     "tolerance = 0.001\n",
          "materials": ["H", "L"], "max_layers": 6, "max_thickness_nm": 800.0, "budget_s": 3.0}


def finished(client, job, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        j = client.get(f"/api/design/{job}").json()
        if j["state"] != "running":
            return j
        time.sleep(0.1)
    raise AssertionError("the design run did not finish")


def test_design_run_from_the_page_stack(client):
    """A design run: started, polled, its result a stack the page can hold
    whose merit is the merit of that stack, with the design cloud."""
    from filmstack_tools.design import Target, merit

    job = client.post("/api/design", json=DESIGN).json()["job"]
    busy = client.post("/api/design", json=DESIGN)
    assert busy.status_code in (200, 409)  # refused while the first runs, unless it is done
    j = finished(client, job)
    assert j["state"] == "done", j["error"]
    res = j["result"]
    stack = build_stack_from(res["stack"])
    target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    assert merit(stack, [target]).merit == pytest.approx(res["merit"], rel=1e-9)
    assert res["merit"] < merit(build_stack_from(DESIGN["stack"]), [target]).merit
    assert len(stack.layers) <= 6 and res["cloud"] and res["pareto"]
    assert {"optical_thickness_nm", "layers", "merit"} <= set(res["cloud"][0])
    if busy.status_code == 200:
        finished(client, busy.json()["job"])
    assert client.get("/api/design/999").status_code == 404


def build_stack_from(page_stack):
    from filmstack_tools.web.app import StackIn, build_stack

    return build_stack(StackIn(**page_stack))


@pytest.mark.parametrize("change, message", [
    ({"targets": "[design]\nsubstrate = 'BK7'\n[[target]]\nquantity='R'\n"},
     "only [[target]] tables are read here, not 'design'"),
    ({"targets": "[materials.X]\nfile = '/etc/passwd'\n"}, "not 'materials'"),
    ({"targets": "[[target]]\nquantity = 'R'\n"}, "missing field 'wavelengths'"),
    ({"materials": ["Unobtainium"]}, "design materials: unknown material"),
    ({"budget_s": 1e6}, "budget_s must lie within"),
    ({"max_layers": 0}, "max_layers must lie within"),
    ({"targets": "[[target]]\nquantity='R'\nwavelengths='300:800:0.01'\nvalue=0\n"},
     "grid points, more than"),
])
def test_design_refusals(client, change, message):
    r = client.post("/api/design", json=dict(DESIGN, **change))
    assert r.status_code == 400 and message in r.json()["detail"]


def test_command_line_listens_on_loopback_and_warns_otherwise(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    with subprocess.Popen([sys.executable, "-m", "filmstack_tools.web"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        _serve_and_ask(proc)
    from filmstack_tools.web import _is_loopback

    assert _is_loopback("127.0.0.1") and _is_loopback("::1") and not _is_loopback("0.0.0.0")


def _serve_and_ask(proc):
    try:
        line = proc.stdout.readline()
        assert line.startswith("filmstack-web: serving http://127.0.0.1:")
        url = line.split()[2]
        for _ in range(100):
            try:
                with urllib.request.urlopen(url + "api/materials", timeout=2) as r:
                    assert r.status == 200
                    break
            except OSError:
                time.sleep(0.1)
        else:
            pytest.fail("server did not answer")
    finally:
        proc.terminate()
        proc.communicate(timeout=10)


# ---- the page in a real browser --------------------------------------------------------


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="needs Selenium")
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not (chromium and driver_path):
        pytest.skip("needs chromium and chromedriver (Debian chromium, chromium-driver)")
    import uvicorn

    from filmstack_tools.web import free_port

    port = free_port()
    config = uvicorn.Config(create_app(), host="127.0.0.1", port=port, log_level="warning")
    server = uvicorn.Server(config)
    import threading

    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    for _ in range(100):
        if server.started:
            break
        time.sleep(0.05)
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-first-run", "--window-size=1400,1000"):
        opts.add_argument(arg)
    from selenium.webdriver.chrome.service import Service

    # The browser is not ours to instrument: no sanitizer runtime preloaded into it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(driver_path, env=env), options=opts)
    driver.get(f"http://127.0.0.1:{port}/")
    try:
        yield driver
    finally:
        driver.quit()
        server.should_exit = True
        thread.join(timeout=10)


def wait_for(driver, condition, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        value = driver.execute_script(condition)
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for: {condition}")


def drawn_R(driver):
    """R_avg at the first angle as drawn in the plot."""
    return driver.execute_script("return document.getElementById('plot_rt').data[0].y;")


def test_page_shows_the_default_spectrum(browser):
    wait_for(browser, "return window.filmstack.drawn > 0 && window.filmstack.last !== null;")
    stack = Stack(lookup("air"), [Layer(lookup("MgF2"), 99.6)], lookup("BK7"))
    want = stack.sweep(np.arange(380.0, 1000.5, 1.0), [0.0])["R_avg"][:, 0]
    np.testing.assert_allclose(drawn_R(browser), want, rtol=0, atol=1e-14)
    assert "server" in browser.find_element("id", "timing").text
    assert browser.find_element("id", "swatches").find_elements("tag name", "span")


def test_changing_a_thickness_redraws_with_the_new_values(browser):
    wait_for(browser, "return window.filmstack.drawn > 0;")
    before = browser.execute_script("return window.filmstack.requests;")
    box = browser.find_element("css selector", "#layers tbody tr .thick")
    box.clear()
    box.send_keys("150")
    wait_for(browser, f"return window.filmstack.drawn > {before} && "
                      "window.filmstack.stack.layers[0].thickness === 150;")
    wait_for(browser, "return window.filmstack.drawn === window.filmstack.requests;")
    stack = Stack(lookup("air"), [Layer(lookup("MgF2"), 150.0)], lookup("BK7"))
    want = stack.sweep(np.arange(380.0, 1000.5, 1.0), [0.0])["R_avg"][:, 0]
    np.testing.assert_allclose(drawn_R(browser), want, rtol=0, atol=1e-14)


def test_invalid_input_shows_the_error_and_toml_download_loads_back(browser):
    wait_for(browser, "return window.filmstack.drawn > 0;")
    angles = browser.find_element("id", "angles")
    angles.clear()
    angles.send_keys("0, 95")
    wait_for(browser, "return document.getElementById('error').textContent.includes('-90..90');")
    angles.clear()
    angles.send_keys("0, 30")
    wait_for(browser, "return document.getElementById('error').textContent === '' && "
                      "window.filmstack.drawn === window.filmstack.requests;")
    href = wait_for(browser, "const h = document.getElementById('download_toml').href;"
                             "return h.startsWith('data:') ? h : null;")
    text = urllib.parse.unquote(href.split(",", 1)[1])
    stack = parse_stack(text)
    page_stack = browser.execute_script("return window.filmstack.stack;")
    assert [l.material.name for l in stack.layers] == [l["material"] for l in page_stack["layers"]]
    assert [l.thickness_nm for l in stack.layers] == [float(l["thickness"]) for l in page_stack["layers"]]
    csv = urllib.parse.unquote(browser.find_element("id", "download_csv").get_attribute("href").split(",", 1)[1])
    assert csv.splitlines()[0].startswith("wavelength_nm,angle_deg,R_s")


def test_redraw_time_for_a_22_layer_stack(browser, record_property):
    """End to end in the browser: 1,000 wavelengths of a 22-layer mirror, from
    the input event to the redrawn plot (reported, not asserted)."""
    wait_for(browser, "return window.filmstack.drawn === window.filmstack.requests;")
    browser.execute_script(
        "document.getElementById('wl_start').value = 400; document.getElementById('wl_stop').value = 1399;"
        "document.getElementById('angles').value = '0'; document.getElementById('map').checked = false;"
        "const layers = [];"
        "for (let i = 0; i < 10; i++) { layers.push({material: 'TiO2', thickness: 60, unit: 'nm', coherent: true});"
        " layers.push({material: 'SiO2', thickness: 94, unit: 'nm', coherent: true}); }"
        "window.filmstack.setStack({name: 'mirror', ambient: 'air', substrate: 'BK7', custom: {},"
        " layers: layers});")
    times = []
    for k in range(3):
        browser.execute_script(f"window.filmstack.stack.layers[0].thickness = {60 + k};"
                               "window.__t0 = performance.now(); window.__seq = window.filmstack.requests;")
        browser.execute_script("document.getElementById('wl_step').dispatchEvent(new Event('input'));")
        wait_for(browser, "return window.filmstack.drawn > window.__seq && "
                          "window.filmstack.drawn === window.filmstack.requests;")
        times.append(browser.execute_script("return performance.now() - window.__t0;"))
    assert len(browser.execute_script("return window.filmstack.last.wavelength_nm;")) == 1000
    record_property("redraw_ms", min(times))
    print(f"redraw, 1000 wavelengths x 22 layers: {min(times):.0f} ms (incl. 120 ms debounce)")


def test_design_run_in_the_page_draws_the_cloud_and_loads_the_design(browser):
    wait_for(browser, "return window.filmstack.drawn === window.filmstack.requests;")
    browser.execute_script(
        "document.getElementById('design_panel').open = true;"
        "document.getElementById('design_budget').value = 3;"
        "document.getElementById('design_layers').value = 6;"
        "window.filmstack.setStack({name: 'AR', ambient: 'air', substrate: 'BK7', custom: {},"
        " layers: [{material: 'SiO2', thickness: 94, unit: 'nm', coherent: true}]});")
    browser.find_element("id", "design_run").click()
    wait_for(browser, "return window.filmstack.design && window.filmstack.design.state !== "
                      "'running' && window.filmstack.design.result !== null;", timeout=60)
    points = browser.execute_script("return document.getElementById('plot_cloud').data[0].y.length;")
    assert points >= 2
    assert "merit" in browser.find_element("id", "design_status").text
    browser.find_element("id", "design_use").click()
    n = browser.execute_script("return window.filmstack.design.result.stack.layers.length;")
    wait_for(browser, f"return window.filmstack.stack.layers.length === {n} && "
                      "window.filmstack.drawn === window.filmstack.requests;")
