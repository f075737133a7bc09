#!/usr/bin/python3
"""Makes docs/serve-example.png: the page of quillet serve on two simulated cameras, a box over
the kettle in alarm, shot by headless chromium.

  tests/serve/serve_example.py [QUILLET] [OUT]    (default build/default's quillet and
                                                   docs/serve-example.png)"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)


def main(argv):
    quillet = argv[1] if len(argv) > 1 else os.path.join(ROOT, "build/default/tools/quillet/quillet")
    out = argv[2] if len(argv) > 2 else os.path.join(ROOT, "docs/serve-example.png")
    os.environ["QUILLET_CLI"] = quillet
    import serve_support
    from browser_support import browser
    serve_support.QUILLET = quillet
    serve = serve_support.Serve(
        ["--camera", "sim=kitchen", "--camera", "sim:1=hall", "--history", "10",
         "--region", "kettle:box:195,115,215,137:above=50", "--region", "centre:spot:128,96"],
        env={"QUILLET_SIM_DEVICES": "0bda:3901,0bda:3901"}).wait_url()
    driver = browser(1400, 1100)
    try:
        driver.get(serve.url)
        ok = serve_support.wait_for(lambda: driver.execute_script(
            "return [...document.querySelectorAll('.state')].every(s => s.textContent === 'online')"
            " && document.querySelectorAll('.state').length === 2"))
        if not ok:
            raise SystemExit("serve-example: the cameras did not come online: " + serve.err())
        # a few trend points and the alarm in the list (the page asks for them every 5 s)
        serve_support.wait_for(lambda: driver.execute_script(
            "return document.querySelector('.alarms li') !== null"), timeout_s=30)
        time.sleep(1)  # one more frame drawn after the list, for a settled picture
        driver.save_screenshot(out)
        print("serve-example: wrote " + out)
    finally:
        driver.quit()
        serve.stop()


if __name__ == "__main__":
    main(sys.argv)
