#!/usr/bin/env python3
"""Prints a one-time download address of a package on orvalo-sim and the token to fetch it
with, for the curl contender: logs in as the simulator's user and asks for a zipped batch
download of PACKAGE_ID.

    presign.py PORT PACKAGE_ID       (password in ORVALO_SIM_PASSWORD)"""
import json
import os
import sys
import urllib.request

port, package = sys.argv[1], int(sys.argv[2])
base = "http://127.0.0.1:%s/" % port


def post(path, body, token=None):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST")
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req) as r:
        return json.load(r)


login = post("auth/login", {"password": os.environ["ORVALO_SIM_PASSWORD"], "username": "demo"})
token = login["data"]["token"]
user = login["data"]["wuqUserInfo"]["data"]["userID"]
reply = post("wuq/v2/storage/presign",
             {"userID": user, "info": {"type": "batchDownload", "params": {
                 "bucketID": 0, "name": "", "packageID": package, "zip": True,
                 "copyTo": None, "copyToPath": None}}}, token)
print(reply["data"]["presignUrl"], token)
