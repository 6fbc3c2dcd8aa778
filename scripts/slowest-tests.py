#!/usr/bin/env python3
"""Prints the slowest tests of one ctest run, each with its time as a share of
its limit (its TIMEOUT property, else ctest's default of 1500 s), and says
whether any used more than a quarter of its limit.
  slowest-tests.py JUNIT_XML TESTS_JSON [COUNT]
JUNIT_XML is ctest's --output-junit file; TESTS_JSON is
`ctest --show-only=json-v1` of the same tests."""
import json
import sys
import xml.etree.ElementTree as ElementTree

DEFAULT_LIMIT = 1500.0
WATCHED_SHARE = 0.25


def main():
    junit, tests_json = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    limits = {}
    with open(tests_json, encoding="utf-8") as listing:
        for test in json.load(listing).get("tests", []):
            for prop in test.get("properties", []):
                if prop.get("name") == "TIMEOUT":
                    limits[test["name"]] = float(prop["value"])
    rows = []
    for case in ElementTree.parse(junit).iter("testcase"):
        name = case.get("name")
        seconds = float(case.get("time") or 0)
        limit = limits.get(name, DEFAULT_LIMIT)
        rows.append((seconds / limit, seconds, limit, name))
    rows.sort(reverse=True)
    print(f"slowest tests ({len(rows)} run), time and share of the limit:")
    for share, seconds, limit, name in rows[:count]:
        print(f"  {seconds:7.1f} s of {limit:5.0f} s  {share:6.1%}  {name}")
    over = [row for row in rows if row[0] > WATCHED_SHARE]
    if over:
        print(f"  {len(over)} test(s) over a quarter of their limit")
    else:
        print("  every test under a quarter of its limit")


if __name__ == "__main__":
    main()
