#!/usr/bin/env python3
"""Tests of check_includes.py on small trees written for each case."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_includes.py")

# A tree that keeps the direction: each component and area uses one below it,
# through public headers, a header beside the file, a relative path and a
# private include folder.
GOOD = {
    "common/include/common/result.hpp": "#pragma once\n#include <string>\n",
    "platform/include/platform/files.hpp": '#include "common/result.hpp"\n',
    "lumo/include/lumo/db.hpp": '#include "platform/files.hpp"\n',
    "lumo/src/db.cpp": '#include "lumo/db.hpp"\n#include "page.hpp"\n',
    "lumo/src/page.hpp": '#include "common/result.hpp"\n',
    "zendra/include/zendra/config.hpp": '#include "common/result.hpp"\n',
    "zendra/include/zendra/parser/message.hpp": '#include "common/result.hpp"\n',
    "zendra/include/zendra/memory.hpp": "#pragma once\n",
    "zendra/include/zendra/queue/queue.hpp":
        '#include "lumo/db.hpp"\n#include "zendra/config.hpp"\n#include "zendra/parser/message.hpp"\n',
    "zendra/include/zendra/server/server.hpp": '#include "zendra/parser/message.hpp"\n',
    "zendra/src/server/server.cpp": '#include "zendra/server/server.hpp"\n#include "frame.hpp"\n',
    "zendra/src/server/frame.hpp": "#pragma once\n",
    "zendra/src/queue/queue_test_support.hpp": '#include "zendra/queue/queue.hpp"\n',
    "zendra/src/intake/mllp_store.cpp": '#include "zendra/queue/queue.hpp"\n#include "zendra/server/server.hpp"\n',
    "zendra/src/worker/pool_test.cpp": '#include "queue_test_support.hpp"\n#include "zendra/memory.hpp"\n',
    "zendra/tests/pipeline_test.cpp": '#include "zendra/server/server.hpp"\n',
    "zendra/testing/include/zendra/testing/test_broker.hpp": '#include "zendra/server/server.hpp"\n',
    "zendra/src/queue/queue_test.cpp": '#include "zendra/testing/test_broker.hpp"\n',
    "context/src/gen.cpp": 'const char* text = "#include \\"app/menus/menus.hpp\\"";\n#include "lumo/db.hpp"\n',
    "app/include/app/hosting/embedded_service.hpp": '#include "zendra/queue/queue.hpp"\n',
    "app/include/app/menus/menus.hpp": '#include "app/hosting/embedded_service.hpp"\n',
    "app/src/shell/main.cpp": '#include <app/menus/menus.hpp>\n#include "window.hpp"\n#include <gtk/gtk.h>\n',
    "app/src/shell/window.hpp": '#include "app/menus/menus.hpp"\n',
    "bench/e2e/bench.cpp": '#include "app/menus/menus.hpp"\n',
}


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_direction_passes(self):
        code, out = run(GOOD)
        self.assertEqual(code, 0, out)
        self.assertIn(f"{len(GOOD)} files read, no include against the direction", out)

    def test_each_wrong_include_fails_naming_file_line_and_both_components(self):
        cases = [
            # (file, its text, the finding)
            ("zendra/include/zendra/queue/retry.hpp", '#pragma once\n#include "zendra/server/server.hpp"\n',
             "zendra/include/zendra/queue/retry.hpp:2: zendra.queue includes zendra.server"),
            ("zendra/src/server/mllp.cpp", '#include "../queue/queue_test_support.hpp"\n',
             "zendra/src/server/mllp.cpp:1: zendra.server includes zendra.queue"),
            ("zendra/src/queue/storage.cpp", '#include "zendra/testing/test_broker.hpp"\n',
             "zendra/src/queue/storage.cpp:1: zendra.queue includes zendra.testing"),
            ("zendra/src/parser/ack.cpp", '#include "frame.hpp"\n',
             "zendra/src/parser/ack.cpp:1: zendra.parser includes zendra.server"),
            ("zendra/src/worker/pool.cpp", '#include "zendra/server/server.hpp"\n',
             "zendra/src/worker/pool.cpp:1: zendra.worker includes zendra.server"),
            ("zendra/src/memory/memory.cpp", '#include "zendra/parser/message.hpp"\n',
             "zendra/src/memory/memory.cpp:1: zendra.memory includes zendra.parser"),
            ("zendra/tests/host.cpp", '#include "app/hosting/embedded_service.hpp"\n',
             "zendra/tests/host.cpp:1: zendra.tests includes app.hosting"),
            ("lumo/src/table.cpp", '\n\n#include <zendra/config.hpp>\n',
             "lumo/src/table.cpp:3: lumo includes zendra.config"),
            ("common/src/log.cpp", '#include "platform/files.hpp"\n',
             "common/src/log.cpp:1: common includes platform"),
            ("app/src/hosting/run.cpp", '#include "../shell/window.hpp"\n',
             "app/src/hosting/run.cpp:1: app.hosting includes app.shell"),
            ("context/src/table.cpp", '#include "app/menus/menus.hpp"\n',
             "context/src/table.cpp:1: context includes app.menus"),
            ("app/include/app/hosting/launch.hpp", '#include "app/menus/menus.hpp"\n',
             "app/include/app/hosting/launch.hpp:1: app.hosting includes app.menus"),
        ]
        for path, text, finding in cases:
            with self.subTest(path):
                code, out = run({**GOOD, path: text})
                self.assertEqual(code, 1, out)
                self.assertIn(finding, out)
                self.assertIn("1 include(s) against the direction", out)

    def test_a_folder_without_a_place_in_the_direction_fails(self):
        code, out = run({**GOOD, "zendra/src/router/router.cpp": '#include "common/result.hpp"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn("zendra/src/router/router.cpp: zendra area 'router' has no place in the include direction", out)

    def test_an_app_header_outside_an_area_folder_fails(self):
        code, out = run({**GOOD, "app/include/app/launch.hpp": '#include "common/result.hpp"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn("app/include/app/launch.hpp: app area 'include/app/launch.hpp' has no place "
                      "in the include direction", out)

    def test_a_header_named_in_two_areas_passes_when_either_is_allowed(self):
        tree = {**GOOD,
                "zendra/src/api/frame.hpp": "#pragma once\n",
                "zendra/src/intake/store.cpp": '#include "frame.hpp"\n'}
        code, out = run(tree)
        self.assertEqual(code, 0, out)
        tree["zendra/src/parser/split.cpp"] = '#include "frame.hpp"\n'
        code, out = run(tree)
        self.assertEqual(code, 1, out)
        self.assertIn("zendra.parser includes zendra.api, zendra.server (frame.hpp)", out)


if __name__ == "__main__":
    unittest.main()
