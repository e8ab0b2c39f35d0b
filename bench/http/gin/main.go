// The comparison server of the HTTP benchmark: the same two routes as orvalo's service,
// in gin with its default middleware (access log and panic recovery, as orvalo has), the
// status route reading the same table by key through database/sql with a pool of the same
// size.
//
//	BENCH_DSN='user:pw@tcp(127.0.0.1:3306)/db' gin-bench -port 8080
package main

import (
	"database/sql"
	"encoding/json"
	"flag"
	"fmt"
	"net/http"
	"os"

	"github.com/gin-gonic/gin"
	_ "github.com/go-sql-driver/mysql"
)

type healthData struct {
	Status string `json:"status"`
}

type healthResponse struct {
	Code    int        `json:"code"`
	Message string     `json:"message"`
	Data    healthData `json:"data"`
}

type asyncRequest struct {
	TaskID string `json:"task_id" binding:"required"`
}

type asyncData struct {
	TaskID   string          `json:"task_id"`
	Status   string          `json:"status"`
	Progress string          `json:"progress,omitempty"`
	JobSetID string          `json:"job_set_id,omitempty"`
	Error    string          `json:"error,omitempty"`
	Result   json.RawMessage `json:"result,omitempty"`
}

type asyncResponse struct {
	Code int       `json:"code"`
	Msg  string    `json:"msg"`
	Data asyncData `json:"data"`
}

type envelope struct {
	Code    int         `json:"code"`
	Message string      `json:"message"`
	Data    interface{} `json:"data"`
}

func main() {
	port := flag.Int("port", 8080, "port to listen on (loopback)")
	flag.Parse()
	gin.SetMode(gin.ReleaseMode)

	var db *sql.DB
	if dsn := os.Getenv("BENCH_DSN"); dsn != "" {
		var err error
		db, err = sql.Open("mysql", dsn)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		db.SetMaxOpenConns(50)
		db.SetMaxIdleConns(10)
	}

	r := gin.Default()
	r.GET("/health", func(c *gin.Context) {
		c.JSON(http.StatusOK, healthResponse{Code: 200, Message: "success", Data: healthData{Status: "UP"}})
	})
	r.POST("/api/v1/getInferenceTaskAsync", func(c *gin.Context) {
		var req asyncRequest
		if err := c.ShouldBindJSON(&req); err != nil {
			c.JSON(http.StatusOK, envelope{400, "请求参数错误: " + err.Error(), nil})
			return
		}
		if db == nil {
			c.JSON(http.StatusOK, envelope{500, "no database", nil})
			return
		}
		var status string
		var progress, jobSetID, errText, result sql.NullString
		err := db.QueryRowContext(c.Request.Context(),
			"SELECT status, progress, job_set_id, error, result_json FROM inference_async_task WHERE task_id = ?",
			req.TaskID).Scan(&status, &progress, &jobSetID, &errText, &result)
		out := asyncResponse{Data: asyncData{TaskID: req.TaskID}}
		switch {
		case err == sql.ErrNoRows:
			out.Code, out.Msg = 404, "task_id not found"
		case err != nil:
			c.JSON(http.StatusOK, envelope{500, "查询异步任务失败: " + err.Error(), nil})
			return
		default:
			out.Code = 200
			out.Data.Status, out.Data.Progress, out.Data.JobSetID, out.Data.Error =
				status, progress.String, jobSetID.String, errText.String
			if result.Valid && json.Valid([]byte(result.String)) {
				out.Data.Result = json.RawMessage(result.String)
			}
		}
		c.JSON(http.StatusOK, out)
	})
	if err := r.Run(fmt.Sprintf("127.0.0.1:%d", *port)); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
