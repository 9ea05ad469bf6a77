#!/usr/bin/env python3
"""Where the bytes of a data folder go: every file and folder at its top, and
for each SQLite file its pages by table and index (dbstat), its free pages and
its vacuum mode. Read-only; safe while the backend runs.

    data_folder_breakdown.py <data-folder> [rows-to-show]
"""
import os
import sqlite3
import sys


def folder_size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(root, name))
               for root, _, names in os.walk(path) for name in names)


def mib(size):
    return f"{size / 2**20:8.2f} MB"


def database_breakdown(path, shown):
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        page_size = connection.execute("PRAGMA page_size").fetchone()[0]
        pages = connection.execute("PRAGMA page_count").fetchone()[0]
        free = connection.execute("PRAGMA freelist_count").fetchone()[0]
        vacuum = {0: "none", 1: "full", 2: "incremental"}.get(connection.execute("PRAGMA auto_vacuum").fetchone()[0])
        print(f"  {os.path.basename(path)}: {mib(pages * page_size)} in {pages} pages, "
              f"{mib(free * page_size).strip()} free, auto_vacuum {vacuum}")
        try:
            rows = connection.execute(
                "SELECT name, sum(pgsize), sum(payload) FROM dbstat GROUP BY name ORDER BY 2 DESC").fetchall()
        except sqlite3.Error as error:
            print(f"  (no dbstat: {error})")
            return
        kinds = dict(connection.execute("SELECT name, type FROM sqlite_schema").fetchall())
        for name, size, payload in rows[:shown]:
            print(f"    {mib(size)}  payload {mib(payload)}  {kinds.get(name, 'table'):5}  {name}")
        rest = rows[shown:]
        if rest:
            print(f"    {mib(sum(row[1] for row in rest))}  in {len(rest)} more tables and indexes")
    finally:
        connection.close()


def main():
    folder = sys.argv[1]
    shown = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    print(f"data folder {folder}:")
    for name in sorted(os.listdir(folder), key=lambda entry: -folder_size(os.path.join(folder, entry))):
        path = os.path.join(folder, name)
        print(f"  {mib(folder_size(path))}  {name}{'/' if os.path.isdir(path) else ''}")
    for name in sorted(os.listdir(folder)):
        if name.endswith(".db"):
            database_breakdown(os.path.join(folder, name), shown)


if __name__ == "__main__":
    main()
