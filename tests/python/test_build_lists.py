"""Every C++ source file is built. Sources are listed by hand in each folder's
CMakeLists.txt, so a file or a folder left out would be skipped in silence
(tests included)."""
import re
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
CODE_DIRS = ("src", "tests", "bench", "fuzz")


def relative(path):
    return str(path.relative_to(SOURCE_DIR))


def test_every_source_file_is_in_its_folders_list():
    missing = []
    for top in CODE_DIRS:
        for path in sorted((SOURCE_DIR / top).rglob("*.cpp")):
            lists = path.parent / "CMakeLists.txt"
            # Named with or without its extension (loops over target names).
            named = rf"(?<![\w.]){re.escape(path.stem)}(\.cpp)?(?![\w.])"
            if not lists.exists() or not re.search(named, lists.read_text()):
                missing.append(relative(path))
    assert not missing, f"not in their folder's CMakeLists.txt: {missing}"


def test_every_folder_list_is_read():
    unread = []
    for top in CODE_DIRS:
        for lists in sorted((SOURCE_DIR / top).rglob("CMakeLists.txt")):
            folder = lists.parent
            parents = [p for p in folder.parents if (p / "CMakeLists.txt").exists()]
            if not any(re.search(rf"add_subdirectory\(\s*{re.escape(folder.relative_to(p).as_posix())}\s*\)",
                                 (p / "CMakeLists.txt").read_text()) for p in parents):
                unread.append(relative(lists))
    assert not unread, f"no add_subdirectory reads: {unread}"
