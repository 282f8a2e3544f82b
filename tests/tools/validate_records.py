#!/usr/bin/env python3
"""Validates every line of a kelvo-flash record file against the record schema.

Usage: validate_records.py SCHEMA FILE...  Prints one line per invalid record and exits 1 when
any record is invalid (or a file holds no record), 0 otherwise.
"""
import json
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    validator = jsonschema.Draft202012Validator(schema)
    bad = 0
    for path in sys.argv[2:]:
        lines = open(path, encoding="utf-8").read().splitlines()
        if not lines:
            print(f"{path}: no record")
            bad += 1
        for number, line in enumerate(lines, 1):
            try:
                record = json.loads(line)
            except ValueError as e:
                print(f"{path}:{number}: not JSON: {e}")
                bad += 1
                continue
            for error in validator.iter_errors(record):
                print(f"{path}:{number}: {'/'.join(map(str, error.path))}: {error.message}")
                bad += 1
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
